#pragma once

// Points, rectangles and affine matrices of the drawing layer, single precision like the renderer.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

namespace tessaly::canvas {

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Edges left, top, right, bottom; empty when right <= left or bottom <= top.
struct Rect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  static constexpr Rect from_ltrb(float l, float t, float r, float b) { return {l, t, r, b}; }
  static constexpr Rect from_xywh(float x, float y, float w, float h) { return {x, y, x + w, y + h}; }
  static constexpr Rect from_wh(float w, float h) { return {0, 0, w, h}; }

  float width() const { return right - left; }
  float height() const { return bottom - top; }
  float center_x() const { return left * 0.5f + right * 0.5f; }
  float center_y() const { return top * 0.5f + bottom * 0.5f; }
  bool is_empty() const { return !(left < right && top < bottom); }
  bool is_finite() const {
    return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom);
  }
  // Left <= right and top <= bottom.
  Rect sorted() const {
    return {std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
  }
  Rect outset(float dx, float dy) const { return {left - dx, top - dy, right + dx, bottom + dy}; }
  Rect offset(float dx, float dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  bool contains(float x, float y) const { return x >= left && x < right && y >= top && y < bottom; }
  // The intersection, or nullopt when the two do not overlap.
  std::optional<Rect> intersect(const Rect& other) const;
  Rect join(const Rect& other) const;
  // The parts of this rectangle beside `inner` (a rectangle within it), as IRect::around cuts them.
  std::array<Rect, 4> around(const Rect& inner) const {
    return {Rect{left, top, right, inner.top}, Rect{left, inner.bottom, right, bottom},
            Rect{left, inner.top, inner.left, inner.bottom}, Rect{inner.right, inner.top, right, inner.bottom}};
  }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// Integer pixel rectangle (device space).
struct IRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  static constexpr IRect from_xywh(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    return {x, y, x + w, y + h};
  }
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool is_empty() const { return left >= right || top >= bottom; }
  std::optional<IRect> intersect(const IRect& other) const;
  IRect outset(std::int32_t d) const { return {left - d, top - d, right + d, bottom + d}; }
  // The parts of this rectangle beside `inner` (a rectangle within it): the rows above and below it, and the
  // columns left and right of it between them; some may be empty.
  std::array<IRect, 4> around(const IRect& inner) const {
    return {IRect{left, top, right, inner.top}, IRect{left, inner.bottom, right, bottom},
            IRect{left, inner.top, inner.left, inner.bottom}, IRect{inner.right, inner.top, right, inner.bottom}};
  }
  Rect to_rect() const {
    return {static_cast<float>(left), static_cast<float>(top), static_cast<float>(right), static_cast<float>(bottom)};
  }
  // The smallest pixel rectangle that holds `r` (saturated to a sane range; nullopt when not finite).
  static std::optional<IRect> round_out(const Rect& r);

  friend bool operator==(const IRect&, const IRect&) = default;
};

// x' = sx·x + kx·y + tx, y' = ky·x + sy·y + ty.
struct Matrix {
  float sx = 1, ky = 0, kx = 0, sy = 1, tx = 0, ty = 0;

  static constexpr Matrix identity() { return {}; }
  static constexpr Matrix translate(float dx, float dy) { return {1, 0, 0, 1, dx, dy}; }
  static constexpr Matrix scale(float x, float y) { return {x, 0, 0, y, 0, 0}; }
  // Positive degrees turn clockwise on screen (y down).
  static Matrix rotate_deg(float degrees);
  static Matrix rotate_deg(float degrees, float px, float py);
  static Matrix rotate_rad(float radians);

  // The matrix that applies `b` first, then `a`.
  friend Matrix operator*(const Matrix& a, const Matrix& b);

  Point map(Point p) const { return {sx * p.x + kx * p.y + tx, ky * p.x + sy * p.y + ty}; }
  Point map_vector(Point v) const { return {sx * v.x + kx * v.y, ky * v.x + sy * v.y}; }
  // The bounding box of the mapped corners.
  Rect map_rect(const Rect& r) const;
  std::optional<Matrix> invert() const;
  bool is_identity() const { return *this == Matrix{}; }
  bool is_translate() const { return sx == 1 && ky == 0 && kx == 0 && sy == 1; }
  bool is_scale_translate() const { return ky == 0 && kx == 0; }
  // The geometric mean of the axis scales: how much a length grows on average.
  float mean_scale() const { return std::sqrt(std::fabs(sx * sy - kx * ky)); }

  friend bool operator==(const Matrix&, const Matrix&) = default;
};

}  // namespace tessaly::canvas
