#pragma once

// Delaunay triangulation of integer points, as the dual of their Voronoi diagram.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tessaly::censoring {

struct IntPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const IntPoint&, const IntPoint&) = default;
  friend auto operator<=>(const IntPoint&, const IntPoint&) = default;
};

// Index triples of a Delaunay triangulation of distinct points. Fewer than three points, or only
// collinear ones, give no triangle. Four or more points on one empty circle are split into a fan.
std::vector<std::array<std::uint32_t, 3>> delaunay_triangles(std::span<const IntPoint> points);

}  // namespace tessaly::censoring
