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
// the order its sweep meets their circles, each from the same corner, the points of one empty circle as a
// fan; the own sweep gives the same triangles in the same order in less than half the time, or nothing
// where it cannot be sure to: circles that the Voronoi sweep meets within rounding of each other where its
// order of them is its own, or neighbours whose centres it may take as one.
std::vector<std::array<std::uint32_t, 3>> voronoi_dual_triangles(std::span<const IntPoint> points);
std::optional<std::vector<std::array<std::uint32_t, 3>>> swept_triangles(std::span<const IntPoint> points);

}  // namespace detail

}  // namespace tessaly::censoring
