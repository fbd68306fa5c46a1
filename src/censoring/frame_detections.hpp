#pragma once

// A frame's detections on their way into the renderer: the plain lists the display process fills from
// the inference's results, each detection labelled with its content kind's record, and the drawing
// code's `Detection` made from it. The renderer does not see the inference's own records.

#include <cstdint>
#include <optional>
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

// Appends one detection of the inference (x, y, width, height in frame pixels) to the lists: the box
// kept inside the width × height frame and at least one pixel from its far edges ((min(max(x, 0),
// W − 1), min(max(y, 0), H − 1), min(max(x + width, 1), W), min(max(y + height, 1), H))), and the
// track id's low 32 bits, 0 when untracked.
void push_frame_detection(FrameDetections& detections, float x, float y, float width, float height,
                          std::uint32_t content_kind, float score, std::optional<std::uint64_t> track_id,
                          std::uint32_t frame_width, std::uint32_t frame_height);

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
