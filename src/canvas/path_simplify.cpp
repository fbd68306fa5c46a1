// The union of a path's contours, through Boost.Polygon's scanline boolean operations, which count
// winding numbers edge by edge and so also resolve contours that cross themselves.

#include <cmath>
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
