#include "censoring/delaunay.hpp"

#include <boost/polygon/voronoi.hpp>

namespace boost::polygon {

template <>
struct geometry_concept<tessaly::censoring::IntPoint> {
  using type = point_concept;
};

template <>
struct point_traits<tessaly::censoring::IntPoint> {
  using coordinate_type = std::int32_t;
  static coordinate_type get(const tessaly::censoring::IntPoint& p, orientation_2d o) {
    return o == HORIZONTAL ? p.x : p.y;
  }
};

}  // namespace boost::polygon

namespace tessaly::censoring {

std::vector<std::array<std::uint32_t, 3>> delaunay_triangles(std::span<const IntPoint> points) {
  std::vector<std::array<std::uint32_t, 3>> triangles;
  if (points.size() < 3) return triangles;
  boost::polygon::voronoi_diagram<double> diagram;
  boost::polygon::construct_voronoi(points.begin(), points.end(), &diagram);
  // Each Voronoi vertex is the circumcentre of the sites whose cells meet there, in turn around it.
  std::vector<std::uint32_t> around;
  for (const auto& vertex : diagram.vertices()) {
    around.clear();
    const auto* edge = vertex.incident_edge();
    do {
      around.push_back(static_cast<std::uint32_t>(edge->cell()->source_index()));
      edge = edge->rot_next();
    } while (edge != vertex.incident_edge());
    for (std::size_t i = 1; i + 1 < around.size(); ++i) triangles.push_back({around[0], around[i], around[i + 1]});
  }
  return triangles;
}

}  // namespace tessaly::censoring
