#pragma once

// A frame's detections on their way into the renderer: the plain lists the display process fills from
// the inference's results, each detection labelled with its content kind's record, and the drawing
// code's `Detection` made from it. The renderer does not see the inference's own records.

#include <cstdint>
#include <span>
#include <vector>

#include "censoring/detection.hpp"
#include "censoring/selection_state.hpp"

namespace tessaly::censoring {

// Parallel lists, one element per detection of the frame, in the order the inference gave them.
struct FrameDetections {
  std::vector<Box> boxes;                    // left, top, right, bottom in surface pixels
  std::vector<std::uint32_t> content_kinds;  // a content kind number, the index of its label
  std::vector<float> scores;
  std::vector<std::uint32_t> track_ids;  // the tracker's id's low 32 bits; 0 when untracked
};

struct LabeledDetection {
  ContentKindLabel label;  // a copy of the content kind's record
  Box box;
  float score = 0;
  std::uint32_t track_id = 0;
};

// One labelled detection per detection, in input order; `labels` is indexed by content kind number.
// The display process fills both from the same enumeration, so lists of different lengths or a
// content kind number without a label are programming errors.
std::vector<LabeledDetection> label_detections(const FrameDetections& detections,
                                               std::span<const ContentKindLabel> labels);

// The drawing code's record: the label's content kind serves as the class, the exposed flag as `flag`,
// the explicit flag as `marked`, and the track id as `id`.
Detection to_detection(const LabeledDetection& labeled);

}  // namespace tessaly::censoring
