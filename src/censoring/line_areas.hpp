#pragma once

// Line areas: the groups of the line shape are covered by straight bars across the whole surface.
// Groups of one content kind that lie roughly on one line share a bar; the search picks the fewest
// bars; a group left alone gets a bar of its own, parallel to the nearest bar.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "censoring/detection.hpp"

namespace tessaly::censoring {

struct AreaLine {
  float px = 0;  // a point on the line
  float py = 0;
  float slope = 0;  // dy/dx; +inf for a vertical line
  float thickness = 0;
  friend bool operator==(const AreaLine&, const AreaLine&) = default;
};

struct LineCandidate {
  std::vector<std::size_t> groups;  // positions in the kind's group list, in search order
  std::optional<AreaLine> line;     // none for a group that stays alone
  float score = 0;
};

struct LineCover {
  std::vector<LineCandidate> lines;
  float cost = 0;  // +inf when no cover exists
};

// A kind with more groups than this gets a bar per group: the exhaustive search grows combinatorially
// (on scattered groups about 0.7 frame copies at 8 groups, 1.5 to 2 at 9, 5 at 11, 50 at 12) and must
// stay within a frame's budget of two copies.
inline constexpr std::size_t kMaxLineSearchGroups = 8;

// Least-squares line through the points: (px, py, slope dy/dx), fitted against the axis along which
// the points spread more. Precondition: equal lengths of at least one.
struct FittedLine {
  float px;
  float py;
  float slope;
};
FittedLine fit_line(const std::vector<float>& xs, const std::vector<float>& ys);

// Every way to write n as a sum of exactly k positive parts, each once, as an ascending list, in the
// order the recursion first meets it.
std::vector<std::vector<std::uint32_t>> integer_partitions(std::uint32_t n, std::uint32_t k,
                                                           const std::vector<std::uint32_t>& prefix = {});

// The cheapest cover of `groups` (positions into `all`) by the part sizes from `index` on.
LineCover cover_areas_with_lines(float width, float height, std::size_t index, float accumulated,
                                 const std::vector<std::size_t>& groups, const std::vector<DetectionGroup>& all,
                                 const std::vector<std::uint32_t>& parts);

// One bar's area: the line clipped to the surface grown by the bar's margin.
CensorArea line_bar_area(float stroke_width, float feather, float width, float height, const AreaLine& line,
                         std::vector<DetectionGroup> groups);

// Every group has at least one member. A kind with more than `max_search_groups` groups gets a bar per
// group without a search.
std::vector<CensorArea> build_line_areas(std::vector<DetectionGroup> groups, float size, float feathering,
                                         bool stroke_present, float stroke_size, float scale, float width, float height,
                                         std::size_t max_search_groups = kMaxLineSearchGroups);

// 2 × max(round(stroke size × scale), 1) with a stroke of non-zero size (NaN counts as non-zero), else 0.
float stroke_width_for(bool stroke_present, float stroke_size, float scale);

}  // namespace tessaly::censoring
