#pragma once

// Delaunay triangulation of integer points, as the dual of their Voronoi diagram.

#include <array>
#include <cstdint>
#include <optional>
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

namespace detail {

// The two ways of delaunay_triangles, apart for tests. The Voronoi diagram's dual gives the triangles in
// the order its sweep meets their circles, each from the same corner; the own sweep gives the same
// triangles in the same order many times faster, or nothing where it cannot be sure to: where four
// points share an empty circle, or two circles come to the Voronoi sweep at nearly the same place.
std::vector<std::array<std::uint32_t, 3>> voronoi_dual_triangles(std::span<const IntPoint> points);
std::optional<std::vector<std::array<std::uint32_t, 3>>> swept_triangles(std::span<const IntPoint> points);

}  // namespace detail

}  // namespace tessaly::censoring
