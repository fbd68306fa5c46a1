#pragma once

// Outlines made of contours of lines and Bézier curves, with a fill rule.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "canvas/geometry.hpp"
#include "core/error.hpp"

namespace tessaly::canvas {

enum class FillType : std::uint8_t { Winding, EvenOdd, InverseWinding, InverseEvenOdd };
// Clockwise as seen on screen (y down).
enum class PathDirection : std::uint8_t { Clockwise, CounterClockwise };

class Path {
 public:
  enum class Verb : std::uint8_t { Move, Line, Quad, Cubic, Close };

  Path& move_to(float x, float y);
  Path& line_to(float x, float y);
  Path& quad_to(float x1, float y1, float x2, float y2);
  Path& cubic_to(float x1, float y1, float x2, float y2, float x3, float y3);
  Path& close();

  // Each adds one closed contour.
  Path& add_rect(const Rect& r, PathDirection dir = PathDirection::Clockwise);
  // Radii larger than half a side shrink together; a negative radius adds nothing; a zero radius adds
  // a plain rectangle.
  Path& add_round_rect(const Rect& r, float rx, float ry, PathDirection dir = PathDirection::Clockwise);
  Path& add_oval(const Rect& r, PathDirection dir = PathDirection::Clockwise);
  // Nothing for a radius that is not positive.
  Path& add_circle(float cx, float cy, float radius, PathDirection dir = PathDirection::Clockwise);
  // Appends the contours of `src`, moved or mapped.
  Path& add_path(const Path& src, float dx = 0, float dy = 0);
  Path& add_path(const Path& src, const Matrix& m);

  Path& transform(const Matrix& m);
  Path& offset(float dx, float dy) { return transform(Matrix::translate(dx, dy)); }
  Path transformed(const Matrix& m) const;

  FillType fill_type() const { return fill_type_; }
  void set_fill_type(FillType type) { fill_type_ = type; }
  bool is_inverse_fill() const {
    return fill_type_ == FillType::InverseWinding || fill_type_ == FillType::InverseEvenOdd;
  }
  bool is_even_odd() const { return fill_type_ == FillType::EvenOdd || fill_type_ == FillType::InverseEvenOdd; }

  // A contour of a path: its verbs (a move first) and the points they take.
  struct Contour {
    std::span<const Verb> verbs;
    std::span<const Point> points;
    // The bounds of its points, control points included; empty for none.
    Rect bounds() const;
  };

  bool is_empty() const { return verbs_.empty(); }
  // The rectangle the path outlines when it is one contour of four corners with sides along the axes (as
  // add_rect makes it, either way round); nullopt for any other path.
  std::optional<Rect> plain_rect() const;
  // The bounds of every point, control points included; empty for an empty path.
  Rect bounds() const;
  std::size_t contour_count() const;
  // The contours in order; valid while the path is not changed.
  std::vector<Contour> contours() const;
  // Appends a contour of a path as it is.
  Path& add_contour(const Contour& contour);
  const std::vector<Verb>& verbs() const { return verbs_; }
  const std::vector<Point>& points() const { return points_; }

  // The contours as polylines, curves cut into lines no farther than `tolerance` from them.
  std::vector<std::vector<Point>> flatten(float tolerance) const;

  // SVG path data ("M12,24l-1.7-1.7C…z"); an error naming where the text stops being valid path data.
  static Result<Path, GeneralError> from_svg(std::string_view text);

  // The area that the path fills, as contours that neither cross nor overlap (outer rings and holes in
  // opposite directions, so either fill rule fills it the same way). Curves become lines within
  // 0.05 units. Nullopt when the outline cannot be resolved (a contour that is not a finite number).
  std::optional<Path> simplify() const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  void ensure_move();
  template <class Map>
  void append(std::span<const Verb> verbs, std::span<const Point> points, const Map& map);
  std::vector<Verb> verbs_;
  std::vector<Point> points_;
  FillType fill_type_ = FillType::Winding;
  std::optional<Point> last_move_;
  bool needs_move_ = true;
};

}  // namespace tessaly::canvas
