/*
 * Groups detections whose enlarged boxes overlap, directly or through a chain. join_detections
 * computes one reach box per detection, takes the first remaining detection as seed and has
 * collect_joined_detections pull out everything connected to it, until nothing remains. The
 * detections and their reach boxes are parallel lists: both lose the same position at each step,
 * and the recursion works on the same two lists by reference.
 */
#include "censoring/joining.hpp"

#include <cmath>

namespace tessaly::censoring {

Box reach_box(const Box& box, float size, float leniency) {
  const float k = size - 1.0f;
  const float w = box.right - box.left;
  const float h = box.bottom - box.top;
  // Half of the growth goes to each side: a width of 100 at size 1.5 gives ex = 25, so edges 0 and
  // 100 become −25 and 125 before the leniency margin.
  const float ex = w * k * 0.5f;
  const float ey = h * k * 0.5f;
  const float x0 = std::round(box.left - ex), y0 = std::round(box.top - ey);
  const float x1 = std::round(box.right + ex), y1 = std::round(box.bottom + ey);
  const float g = (h + w) * 0.5f * leniency * 0.5f;
  return {std::round(x0 - g), std::round(y0 - g), std::round(x1 + g), std::round(y1 + g)};
}

bool reach_boxes_touch(const Box& a, const Box& b) {
  // fmax/fmin pass over a NaN operand; a comparison with NaN is false.
  return std::fmax(a.left, b.left) < std::fmin(a.right, b.right) &&
         std::fmax(a.top, b.top) < std::fmin(a.bottom, b.bottom);
}

std::vector<Detection> collect_joined_detections(std::uint32_t content_kind, const Box& reach,
                                                 std::vector<Detection>& remaining, std::vector<Box>& remaining_reach,
                                                 bool same_content_only) {
  std::vector<Detection> found;
  std::vector<Box> found_reach;
  // Going backwards keeps the positions still to be visited valid when an element is erased.
  for (std::size_t i = remaining.size(); i-- > 0;) {
    if (same_content_only && remaining[i].content_kind != content_kind) continue;
    if (!reach_boxes_touch(remaining_reach[i], reach)) continue;
    found.push_back(std::move(remaining[i]));
    found_reach.push_back(remaining_reach[i]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(i));
    remaining_reach.erase(remaining_reach.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // Then, from the last direct neighbour back to the first, what each of them reaches in turn.
  for (std::size_t j = found_reach.size(); j-- > 0;) {
    // Detections already taken are gone from the shared lists, so each joins once and the
    // recursion ends even where reach boxes overlap in a circle.
    std::vector<Detection> more =
        collect_joined_detections(found[j].content_kind, found_reach[j], remaining, remaining_reach, same_content_only);
    for (Detection& d : more) found.push_back(std::move(d));
  }
  return found;
}

std::vector<std::vector<Detection>> join_detections(float size, float leniency, bool same_content_only,
                                                    std::vector<Detection> detections) {
  std::vector<Box> reach;
  reach.reserve(detections.size());
  for (const Detection& d : detections) reach.push_back(reach_box(d.box, size, leniency));
  std::vector<std::vector<Detection>> groups;
  while (!detections.empty()) {
    Detection seed = std::move(detections.front());
    const Box seed_reach = reach.front();
    detections.erase(detections.begin());
    reach.erase(reach.begin());
    std::vector<Detection> group =
        collect_joined_detections(seed.content_kind, seed_reach, detections, reach, same_content_only);
    group.push_back(std::move(seed));
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace tessaly::censoring
