/*
 * Turns a frame's raw detections into drawing records in three steps: append to four parallel
 * lists, join each entry with its label, convert the result. One index ties the lists together, so
 * an append has to extend all four. Boxes are clamped only on entry; the later steps copy them
 * unchanged.
 */
#include "censoring/frame_detections.hpp"

#include <cmath>

#include "core/panic.hpp"

namespace tessaly::censoring {

void push_frame_detection(FrameDetections& detections, float x, float y, float width, float height,
                          std::uint32_t content_kind, float score, std::optional<std::uint64_t> track_id,
                          std::uint32_t frame_width, std::uint32_t frame_height) {
  const auto w = static_cast<float>(frame_width), h = static_cast<float>(frame_height);
  // A box wholly outside still keeps a one-pixel sliver at the edge: in a 1920-wide frame, x =
  // 2000 with width 50 gives left 1919 and right 1920. fmax passes over a NaN, so a NaN x gives 0
  // and 1.
  detections.boxes.push_back(Box{std::fmin(std::fmax(x, 0.0f), w - 1), std::fmin(std::fmax(y, 0.0f), h - 1),
                                 std::fmin(std::fmax(x + width, 1.0f), w), std::fmin(std::fmax(y + height, 1.0f), h)});
  detections.content_kinds.push_back(content_kind);
  detections.scores.push_back(score);
  detections.track_ids.push_back(track_id ? static_cast<std::uint32_t>(*track_id) : 0);
}

std::vector<LabeledDetection> label_detections(const FrameDetections& detections,
                                               std::span<const ContentKindLabel> labels) {
  const std::size_t count = detections.boxes.size();
  // Checked before the loop, which indexes all four lists up to the number of boxes.
  if (detections.content_kinds.size() != count || detections.scores.size() != count ||
      detections.track_ids.size() != count)
    TESSALY_PANIC("Frame detection lists differ in length: {} boxes, {} content kinds, {} scores, {} track ids", count,
                  detections.content_kinds.size(), detections.scores.size(), detections.track_ids.size());
  std::vector<LabeledDetection> labeled;
  labeled.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t kind = detections.content_kinds[i];
    // Kinds count from 0, so with 3 labels a kind of 3 is already out of range.
    if (kind >= labels.size())
      TESSALY_PANIC("Content kind {} of detection {} has no label ({} labels)", kind, i, labels.size());
    labeled.push_back(LabeledDetection{.label = labels[kind],
                                       .box = detections.boxes[i],
                                       .score = detections.scores[i],
                                       .track_id = detections.track_ids[i]});
  }
  return labeled;
}

Detection to_detection(const LabeledDetection& labeled) {
  // Any nonzero exposed or explicit value counts as set.
  return Detection{.box = labeled.box,
                   .content_kind = labeled.label.content_kind,
                   .class_index = labeled.label.content_kind,
                   .flag = labeled.label.exposed != 0,
                   .marked = labeled.label.explicit_ != 0,
                   .score = labeled.score,
                   .id = labeled.track_id};
}

}  // namespace tessaly::censoring
