#pragma once

// Internal to the stroke raster: the outline Cairo's stroker makes of closed contours of straight lines.

#include <cmath>
#include <cstdint>
#include <vector>

#include "canvas/detail/stroke_edges.hpp"
#include "canvas/geometry.hpp"

namespace tessaly::canvas::detail::stroke {

// Cairo's unit slope of a segment.
struct Slope {
  double x = 0, y = 0;
};

// How the pen is held: its half width and the transform it goes through.
struct Pen {
  double half_width = 0;
  double scale = 1;      // the transform's scale, alike on both axes
  bool identity = true;  // no transform at all: Cairo then skips the round trip through it
  double miter_limit = 4;
  bool miter = true;
};

// A segment's unit slope and the offset from its line to the side of the stroke Cairo calls
// counter-clockwise, rounded to fixed point as Cairo's stroker rounds it.
struct Face {
  Slope slope;
  FixedPoint offset;
};

// The outline Cairo's stroker makes of a path of closed contours, as edges: for each contour a line of
// points on either side of it, joined at each corner on the outer side (a mitre's point, or a bevel) and
// turned about the corner itself on the inner side. Its inside is where the winding is not zero.
class Outline {
 public:
  Outline(const Pen& pen, const IRect& box, std::vector<Edge>& out)
      : pen_(pen),
        out_(out),
        reach_(static_cast<std::int64_t>(std::ceil(pen.half_width * pen.scale * pen.miter_limit)) * 256 + 512) {
    box_ = {box.left * 256, box.top * 256, box.right * 256, box.bottom * 256};
  }

  struct FixedBox {
    std::int64_t left, top, right, bottom;
  };
  // A box that holds the whole stroke, in fixed point.
  const FixedBox& extent() const { return extent_; }

  // One closed contour of straight lines, its points already in fixed point.
  void contour(std::vector<FixedPoint>& points);

 private:
  // The corner at `v` between the face in (from `before`) and the face out (to `after`).
  void join(FixedPoint v, const Face& in, const Face& out, FixedPoint before, FixedPoint after, bool closing);
  // The edges of a line of points (its last point is its first again), wound `dir` along the line.
  void add(const std::vector<FixedPoint>& line, std::int32_t dir);

  const Pen& pen_;
  std::vector<Edge>& out_;
  std::int64_t reach_;  // how far the pen reaches beyond a contour's points, in fixed point
  FixedBox box_{};
  FixedBox extent_{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  std::vector<Face> faces_;
  std::vector<FixedPoint> cw_, ccw_;
};

}  // namespace tessaly::canvas::detail::stroke
