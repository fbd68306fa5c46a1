#include "canvas/detail/stroke_outline.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessaly::canvas::detail::stroke {
namespace {

Slope normalized(double dx, double dy) {
  if (dx == 0) return {0, dy > 0 ? 1.0 : -1.0};
  if (dy == 0) return {dx > 0 ? 1.0 : -1.0, 0};
  const double mag = std::hypot(dx, dy);
  return {dx / mag, dy / mag};
}

Face face_of(FixedPoint a, FixedPoint b, const Pen& pen) {
  Face f;
  f.slope = normalized(to_double(b.x - a.x), to_double(b.y - a.y));
  double dx = -f.slope.y * pen.half_width, dy = f.slope.x * pen.half_width;
  if (!pen.identity) {
    const Slope user = normalized(f.slope.x / pen.scale, f.slope.y / pen.scale);
    dx = -user.y * pen.half_width * pen.scale;
    dy = user.x * pen.half_width * pen.scale;
  }
  f.offset = {to_fixed(dx), to_fixed(dy)};
  return f;
}

FixedPoint plus(FixedPoint a, FixedPoint o) { return {a.x + o.x, a.y + o.y}; }
FixedPoint minus(FixedPoint a, FixedPoint o) { return {a.x - o.x, a.y - o.y}; }

}  // namespace

void Outline::contour(std::vector<FixedPoint>& points) {
  // Cairo leaves out a line to where it is, and the closing line to the start.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  while (points.size() > 1 && points.back() == points.front()) points.pop_back();
  const std::size_t n = points.size();
  if (n < 2) return;  // a closed contour of one point: no line, and a butt pen draws nothing
  // Only a contour that reaches the box: the others put no edge into its rows.
  Fixed left = INT_MAX, right = INT_MIN, top = INT_MAX, bottom = INT_MIN;
  for (const FixedPoint& q : points) {
    left = std::min(left, q.x);
    right = std::max(right, q.x);
    top = std::min(top, q.y);
    bottom = std::max(bottom, q.y);
  }
  extent_ = {std::min(extent_.left, left - reach_), std::min(extent_.top, top - reach_),
             std::max(extent_.right, right + reach_), std::max(extent_.bottom, bottom + reach_)};
  if (right + reach_ <= box_.left || left - reach_ >= box_.right || bottom + reach_ <= box_.top ||
      top - reach_ >= box_.bottom) {
    return;
  }
  faces_.resize(n);
  for (std::size_t i = 0; i < n; ++i) faces_[i] = face_of(points[i], points[(i + 1) % n], pen_);
  cw_.clear();
  ccw_.clear();
  // The first segment's start, then each segment's end with the corner to the next one before it.
  cw_.push_back(minus(points[0], faces_[0].offset));
  ccw_.push_back(plus(points[0], faces_[0].offset));
  for (std::size_t i = 0; i < n; ++i) {
    const FixedPoint b = points[(i + 1) % n];
    if (i > 0) join(points[i], faces_[i - 1], faces_[i], points[i - 1], points[(i + 1) % n], false);
    cw_.push_back(minus(b, faces_[i].offset));
    ccw_.push_back(plus(b, faces_[i].offset));
  }
  // The corner back at the start closes both lines.
  join(points[0], faces_[n - 1], faces_[0], points[n - 1], points[1 % n], true);
  // Cairo winds the counter-clockwise line the other way: the stroke is what lies between the two.
  add(cw_, 1);
  add(ccw_, -1);
}

// The corner at `v` between the face in (from `before`) and the face out (to `after`). Cairo turns
// clockwise when the slope in is less than the slope out (a turn back along the same line counts by the
// slopes' signs).
void Outline::join(FixedPoint v, const Face& in, const Face& out, FixedPoint before, FixedPoint after, bool closing) {
  const std::int64_t in_dx = v.x - before.x, in_dy = v.y - before.y;
  const std::int64_t out_dx = after.x - v.x, out_dy = after.y - v.y;
  std::int64_t cmp = in_dy * out_dx - out_dy * in_dx;
  if (cmp == 0) {
    if ((in_dx ^ out_dx) < 0 || (in_dy ^ out_dy) < 0) {
      cmp = (in_dx > 0 || (in_dx == 0 && in_dy < 0)) ? 1 : -1;
    }
  }
  if (cmp == 0) {  // straight on: no corner
    if (closing) {
      cw_.front() = cw_.back();
      ccw_.front() = ccw_.back();
    }
    return;
  }
  const bool clockwise = cmp < 0;
  std::vector<FixedPoint>& outer = clockwise ? cw_ : ccw_;
  std::vector<FixedPoint>& inner = clockwise ? ccw_ : cw_;
  const auto on = [&](FixedPoint p, FixedPoint o, bool ccw) { return ccw ? plus(p, o) : minus(p, o); };
  const FixedPoint p_in = on(v, in.offset, !clockwise), p_out = on(v, out.offset, !clockwise);
  // Inner side: about the corner itself.
  inner.push_back(v);
  inner.push_back(on(v, out.offset, clockwise));
  if (closing) inner.front() = inner.back();
  // Outer side: the mitre's point in place of the face's, or a bevel to the next face.
  const double in_dot_out = in.slope.x * out.slope.x + in.slope.y * out.slope.y;
  if (pen_.miter && 2 <= pen_.miter_limit * pen_.miter_limit * (1 + in_dot_out)) {
    const double x1 = to_double(p_in.x), y1 = to_double(p_in.y), x2 = to_double(p_out.x), y2 = to_double(p_out.y);
    const double dx1 = in.slope.x, dy1 = in.slope.y, dx2 = out.slope.x, dy2 = out.slope.y;
    const double my = ((x2 - x1) * dy1 * dy2 - y2 * dx2 * dy1 + y1 * dx1 * dy2) / (dx1 * dy2 - dx2 * dy1);
    const double mx = std::fabs(dy1) >= std::fabs(dy2) ? (my - y1) * dx1 / dy1 + x1 : (my - y2) * dx2 / dy2 + x2;
    // Cairo bevels a mitre whose point does not lie between the two faces (nearly parallel sides).
    const double ix = to_double(v.x), iy = to_double(v.y);
    const auto side = [](double ax, double ay, double bx, double by) {
      const double c = ax * by - bx * ay;
      return c > 0 ? 1 : c < 0 ? -1 : 0;
    };
    if (std::isfinite(mx) && std::isfinite(my) &&
        side(x1 - ix, y1 - iy, mx - ix, my - iy) != side(x2 - ix, y2 - iy, mx - ix, my - iy)) {
      const FixedPoint m{to_fixed(mx), to_fixed(my)};
      outer.back() = m;
      if (closing) outer.front() = m;
      return;
    }
  }
  outer.push_back(p_out);
}

void Outline::add(const std::vector<FixedPoint>& line, std::int32_t dir) {
  for (std::size_t k = 0; k + 1 < line.size(); ++k) {
    Edge e;
    e.upper = line[k];
    e.lower = line[k + 1];
    e.dir = dir;
    if (e.lower.y < e.upper.y) {
      std::swap(e.upper, e.lower);
      e.dir = -dir;
    }
    e.id = id_of(e.upper, e.lower);
    e.top = sample_row(e.upper.y);
    e.bottom = sample_row(e.lower.y);
    if (e.bottom > e.top) out_.push_back(e);
  }
}

}  // namespace tessaly::canvas::detail::stroke
