/*
 * Does the rectangle and affine matrix arithmetic that is too long for inline code. Rectangle
 * overlaps that come out empty are reported as nullopt, as are non-finite rectangles and matrices
 * that cannot be inverted. Matrices compose right to left, so the pivot rotation and the inverse
 * depend on the order used by the product. No function here keeps state.
 */
#include "canvas/geometry.hpp"

#include <limits>

namespace tessaly::canvas {

std::optional<Rect> Rect::intersect(const Rect& other) const {
  Rect r{std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
         std::min(bottom, other.bottom)};
  // Rectangles that merely touch count as apart: right edge 10 against left edge 10 gives zero
  // width.
  if (r.is_empty()) return std::nullopt;
  return r;
}

Rect Rect::join(const Rect& other) const {
  // An empty rectangle adds nothing, so joining {0,0,0,0} with {5,5,9,9} gives {5,5,9,9} instead
  // of stretching to the origin.
  if (is_empty()) return other;
  if (other.is_empty()) return *this;
  return {std::min(left, other.left), std::min(top, other.top), std::max(right, other.right),
          std::max(bottom, other.bottom)};
}

std::optional<IRect> IRect::intersect(const IRect& other) const {
  IRect r{std::max(left, other.left), std::max(top, other.top), std::min(right, other.right),
          std::min(bottom, other.bottom)};
  if (r.is_empty()) return std::nullopt;
  return r;
}

std::optional<IRect> IRect::round_out(const Rect& r) {
  // This must precede the casts, since clamping leaves NaN as it is and converting NaN to an
  // integer is undefined.
  if (!r.is_finite()) return std::nullopt;
  // Keep far away from the int range so later arithmetic on the result cannot overflow.
  static constexpr double kLimit = 1 << 29;
  auto clampd = [](double v) { return static_cast<std::int32_t>(std::clamp(v, -kLimit, kLimit)); };
  // Floor and ceil move the edges outwards: -0.5 to 3.1 becomes -1 to 4.
  return IRect{clampd(std::floor(r.left)), clampd(std::floor(r.top)), clampd(std::ceil(r.right)),
               clampd(std::ceil(r.bottom))};
}

Matrix Matrix::rotate_rad(float radians) {
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  return {c, s, -s, c, 0, 0};
}

Matrix Matrix::rotate_deg(float degrees) {
  // Exact values at the quarter turns keep axis-aligned rectangles pixel-exact.
  const double rad = static_cast<double>(degrees) * (3.14159265358979323846 / 180.0);
  double s = std::sin(rad);
  double c = std::cos(rad);
  // In double, the sine of 180 degrees comes out near 1e-16; snapped to 0, it lets
  // is_scale_translate hold and map_rect take its short path.
  if (std::fabs(s) < 1e-7) s = 0;
  if (std::fabs(c) < 1e-7) c = 0;
  return {static_cast<float>(c), static_cast<float>(s), static_cast<float>(-s), static_cast<float>(c), 0, 0};
}

Matrix Matrix::rotate_deg(float degrees, float px, float py) {
  // Read from the right: the pivot moves to the origin, the turn happens there, and the pivot
  // moves back, so (px, py) maps to itself.
  return translate(px, py) * rotate_deg(degrees) * translate(-px, -py);
}

Matrix operator*(const Matrix& a, const Matrix& b) {
  // The translation of `b` passes through the linear part of `a`: scale(2, 2) * translate(3, 0)
  // has tx 6, the reverse order 3.
  return {a.sx * b.sx + a.kx * b.ky, a.ky * b.sx + a.sy * b.ky,        a.sx * b.kx + a.kx * b.sy,
          a.ky * b.kx + a.sy * b.sy, a.sx * b.tx + a.kx * b.ty + a.tx, a.ky * b.tx + a.sy * b.ty + a.ty};
}

Rect Matrix::map_rect(const Rect& r) const {
  if (is_scale_translate()) {
    // A negative scale swaps opposite edges, so they are sorted again.
    return Rect{sx * r.left + tx, sy * r.top + ty, sx * r.right + tx, sy * r.bottom + ty}.sorted();
  }
  const Point p[4] = {map({r.left, r.top}), map({r.right, r.top}), map({r.right, r.bottom}), map({r.left, r.bottom})};
  Rect out{p[0].x, p[0].y, p[0].x, p[0].y};
  for (const Point& q : p) {
    out.left = std::min(out.left, q.x);
    out.top = std::min(out.top, q.y);
    out.right = std::max(out.right, q.x);
    out.bottom = std::max(out.bottom, q.y);
  }
  return out;
}

std::optional<Matrix> Matrix::invert() const {
  // Computed in double to limit rounding and cancellation between the two products.
  const double det = static_cast<double>(sx) * sy - static_cast<double>(kx) * ky;
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const double inv = 1.0 / det;
  Matrix m;
  m.sx = static_cast<float>(sy * inv);
  m.ky = static_cast<float>(-ky * inv);
  m.kx = static_cast<float>(-kx * inv);
  m.sy = static_cast<float>(sx * inv);
  // The inverse's translation is the old one taken through the inverted linear part and negated:
  // scale 2 with tx 6 gives (0 - 2·6) / 4 = -3.
  m.tx = static_cast<float>((static_cast<double>(kx) * ty - static_cast<double>(sy) * tx) * inv);
  m.ty = static_cast<float>((static_cast<double>(ky) * tx - static_cast<double>(sx) * ty) * inv);
  return m;
}

}  // namespace tessaly::canvas
