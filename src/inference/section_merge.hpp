#pragma once

// Joining the per-section detection lists of one frame: detections of neighbouring sections that reach
// into their shared region and overlap enough there become one detection covering both.

#include <span>
#include <utility>
#include <vector>

#include "inference/detection.hpp"

namespace tessaly::inference {

// A detection list with the frame rectangle it covers.
struct Strip {
  std::vector<Detection> detections;
  InferenceSection rect;
};

enum class MergeAxis : std::uint8_t { Horizontal, Vertical };

// Merges strip `b` (right of `a` for Horizontal, below it for Vertical) into `a`. Pairs join at an IoU
// of their boxes clipped to the shared region of at least `iou_threshold` (and above 0).
Strip merge_section_detections(Strip a, Strip b, MergeAxis axis, float iou_threshold);

// Reduces one row of (detections, section) pairs, left to right, with the horizontal merge. The row must
// hold at least one pair.
Strip postprocess_detections(std::span<std::pair<std::vector<Detection>, InferenceSection>> row, float iou_threshold);

// Pairs slot i's list with section i, cuts the pairs into rows of `columns` (0 counts as 1), reduces
// each row and folds the rows top to bottom with the vertical merge.
std::vector<Detection> merge_frame_detections(std::vector<std::vector<Detection>> slots,
                                              std::span<const InferenceSection> sections, std::uint64_t columns,
                                              float iou_threshold);

}  // namespace tessaly::inference
