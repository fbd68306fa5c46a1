// The union of a path's contours, through Boost.Polygon's scanline boolean operations, which count
// winding numbers edge by edge and so also resolve contours that cross themselves.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

#include <boost/polygon/polygon.hpp>

#include "canvas/path.hpp"

namespace tessaly::canvas {
namespace {

namespace bp = boost::polygon;
using Coordinate = std::int32_t;
using BPoint = bp::point_data<Coordinate>;
using BPolygonSet = bp::polygon_set_data<Coordinate>;
using BPolygonWithHoles = bp::polygon_with_holes_data<Coordinate>;

// Boost.Polygon works on integers: 1/128 of a unit keeps sub-pixel detail far below what anti-aliasing
// shows, and leaves room for coordinates of ±4 million units.
constexpr double kFixed = 128.0;
constexpr double kLimit = 4.0e6;
constexpr float kTolerance = 0.05f;

template <class Range>
void append_ring(Path& path, const Range& ring, bool reverse) {
  std::vector<BPoint> points(ring.begin(), ring.end());
  if (points.size() < 3) return;
  if (reverse) std::reverse(points.begin(), points.end());
  auto x = [](const BPoint& p) { return static_cast<float>(p.x() / kFixed); };
  auto y = [](const BPoint& p) { return static_cast<float>(p.y() / kFixed); };
  path.move_to(x(points[0]), y(points[0]));
  for (std::size_t i = 1; i < points.size(); ++i) path.line_to(x(points[i]), y(points[i]));
  path.close();
}

template <class Range>
double signed_area(const Range& ring) {
  std::vector<BPoint> p(ring.begin(), ring.end());
  double a = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const BPoint& q = p[(i + 1) % p.size()];
    a += static_cast<double>(p[i].x()) * q.y() - static_cast<double>(q.x()) * p[i].y();
  }
  return a;
}

// The smallest box of whole points holding a ring's corners: rings whose boxes do not meet touch nowhere.
IRect box_of(const std::vector<BPoint>& ring) {
  IRect b{ring[0].x(), ring[0].y(), ring[0].x(), ring[0].y()};
  for (const BPoint& p : ring) {
    b.left = std::min(b.left, p.x());
    b.right = std::max(b.right, p.x());
    b.top = std::min(b.top, p.y());
    b.bottom = std::max(b.bottom, p.y());
  }
  return {b.left, b.top, b.right + 1, b.bottom + 1};
}

// How many times the non-zero ones of `delta(i)` (by edge, round a ring of `n` edges) change sign, from the
// last back to the first included.
template <class Delta>
int sign_changes(std::size_t n, Delta delta) {
  int changes = 0, first = 0, last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t d = delta(i);
    if (d == 0) continue;
    const int sign = d > 0 ? 1 : -1;
    if (first == 0) {
      first = sign;
    } else if (sign != last) {
      ++changes;
    }
    last = sign;
  }
  return changes + (last != first ? 1 : 0);
}

// Whether a ring is convex and goes round once: every corner turns the same way or goes straight on (never
// back), and its x and its y each turn back twice.
bool convex(const std::vector<BPoint>& ring) {
  const std::size_t n = ring.size();
  auto dx = [&](std::size_t i) { return std::int64_t{ring[(i + 1) % n].x()} - ring[i % n].x(); };
  auto dy = [&](std::size_t i) { return std::int64_t{ring[(i + 1) % n].y()} - ring[i % n].y(); };
  int turn = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t cross = dx(i) * dy(i + 1) - dy(i) * dx(i + 1);
    if (cross == 0 && dx(i) * dx(i + 1) + dy(i) * dy(i + 1) <= 0) return false;
    const int sign = (cross > 0) - (cross < 0);
    if (sign != 0 && turn != 0 && sign != turn) return false;
    if (sign != 0) turn = sign;
  }
  return turn != 0 && sign_changes(n, dx) == 2 && sign_changes(n, dy) == 2;
}

}  // namespace

std::optional<Path> Path::simplify() const {
  std::vector<std::vector<BPoint>> contours;
  for (const std::vector<Point>& poly : flatten(kTolerance)) {
    std::vector<BPoint> ring;
    ring.reserve(poly.size());
    for (const Point& p : poly) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > kLimit || std::fabs(p.y) > kLimit) {
        return std::nullopt;
      }
      const BPoint q(static_cast<Coordinate>(std::lround(p.x * kFixed)),
                     static_cast<Coordinate>(std::lround(p.y * kFixed)));
      if (ring.empty() || ring.back() != q) ring.push_back(q);
    }
    if (ring.size() > 1 && ring.front() == ring.back()) ring.pop_back();
    if (ring.size() >= 3) contours.push_back(std::move(ring));
  }

  // A convex contour whose bounds meet no other's is its own union. Boost.Polygon's scanline, microseconds a
  // vertex, would give it back as it is, going round the way of positive area from its last vertex in x
  // (then y) back to that vertex: it is laid out so here, and only the others go through the scanline.
  std::vector<std::vector<BPoint>> alone;
  if (!is_even_odd()) {
    std::vector<IRect> boxes;
    boxes.reserve(contours.size());
    for (const auto& ring : contours) boxes.push_back(box_of(ring));
    std::vector<std::vector<BPoint>> together;
    for (std::size_t i = 0; i < contours.size(); ++i) {
      bool meets = false;
      for (std::size_t j = 0; j < contours.size() && !meets; ++j)
        meets = j != i && boxes[i].intersect(boxes[j]).has_value();
      (meets || !convex(contours[i]) ? together : alone).push_back(std::move(contours[i]));
    }
    contours = std::move(together);
    for (auto& ring : alone) {
      if (signed_area(ring) < 0) std::reverse(ring.begin(), ring.end());
      std::rotate(ring.begin(),
                  std::max_element(
                      ring.begin(), ring.end(),
                      [](const BPoint& a, const BPoint& b) { return a.x() != b.x() ? a.x() < b.x() : a.y() < b.y(); }),
                  ring.end());
      ring.push_back(ring.front());
    }
  }

  std::vector<BPolygonWithHoles> polygons;
  try {
    using namespace bp::operators;
    BPolygonSet result;
    if (is_even_odd()) {
      for (const auto& ring : contours) {
        BPolygonSet one;
        one.insert_vertex_sequence(ring.begin(), ring.end(), bp::COUNTERCLOCKWISE, false);
        one.clean();
        result ^= one;
      }
    } else {
      // Declaring every contour with one direction makes each edge count by its real direction, so a
      // region's count is its winding number (up to sign). A set keeps the regions whose count is
      // positive; the two declarations together keep every region whose count is not zero.
      BPolygonSet negative;
      for (const auto& ring : contours) {
        result.insert_vertex_sequence(ring.begin(), ring.end(), bp::COUNTERCLOCKWISE, false);
        negative.insert_vertex_sequence(ring.begin(), ring.end(), bp::CLOCKWISE, false);
      }
      result |= negative;
    }
    result.get(polygons);
  } catch (const std::exception&) {
    return std::nullopt;
  }

  Path out;
  for (const auto& ring : alone) append_ring(out, ring, false);
  for (const BPolygonWithHoles& polygon : polygons) {
    // Outer rings one way round and holes the other, so either fill rule fills the same area.
    const bool outer_negative = signed_area(polygon) < 0;
    append_ring(out, polygon, false);
    for (auto hole = polygon.begin_holes(); hole != polygon.end_holes(); ++hole) {
      append_ring(out, *hole, (signed_area(*hole) < 0) == outer_negative);
    }
  }
  out.set_fill_type(is_inverse_fill() ? FillType::InverseWinding : FillType::Winding);
  return out;
}

}  // namespace tessaly::canvas
