#pragma once

// Area joining: detections whose reach boxes overlap, directly or through a chain of others, are
// covered by one area.

#include <vector>

#include "censoring/detection.hpp"

namespace tessaly::censoring {

// A detection's box scaled by the area size about its centre, widened by a margin that grows with
// the leniency (a quarter of the sum of its sides, times the leniency), every edge rounded.
Box reach_box(const Box& box, float size, float leniency);

// Strict overlap on both axes: boxes that only share an edge do not touch.
bool reach_boxes_touch(const Box& a, const Box& b);

// Splits the detections into groups in the order of their seeds (the first detection still
// remaining); each group lists the seed's direct neighbours (highest former position first), then
// those found through them, and the seed last. With `same_content_only` only detections of the same
// content kind join.
std::vector<std::vector<Detection>> join_detections(float size, float leniency, bool same_content_only,
                                                    std::vector<Detection> detections);

// Removes from the remaining lists every detection joined to `reach`, directly or through others, and
// returns them in joining order.
std::vector<Detection> collect_joined_detections(std::uint32_t content_kind, const Box& reach,
                                                 std::vector<Detection>& remaining, std::vector<Box>& remaining_reach,
                                                 bool same_content_only);

}  // namespace tessaly::censoring
