#pragma once

// Turning the model's output into detections in frame coordinates, one list per batch slot.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/enums.hpp"
#include "core/error.hpp"
#include "inference/detection.hpp"
#include "inference/letterbox.hpp"

namespace tessaly::inference {

// Output class index → content kind.
using OutputContentKinds = std::unordered_map<std::uint32_t, config::ContentKind>;

// What decoding needs to know of the model and the filtering settings.
struct DecodeParams {
  std::string model_name;  // named in errors
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t stride_count = 0;  // candidates per slot
  std::uint32_t value_count = 0;   // values per candidate
  bool is_e2e = false;
  std::size_t batch_count = 0;
  float score_threshold = 0.0f;
  float iou_threshold = 0.0f;
  const OutputContentKinds* output_content_kinds = nullptr;
};

// The mapping from model input pixels of one section back to frame pixels: the letterbox's own geometry
// and the section's place in the frame. A box edge is only known to within the model pixel it falls in
// (each pixel is one sample of `scale` section pixels), so a box is widened by half a model pixel on each
// side: whatever the model saw of an object then lies inside its box.
struct SectionBoxMapping {
  LetterboxTransform letterbox;
  float origin_x = 0.0f;
  float origin_y = 0.0f;

  static SectionBoxMapping of(std::uint32_t input_width, std::uint32_t input_height, const InferenceSection& section);
  // The frame box of a model box with edges x1 ≤ x2, y1 ≤ y2, not clamped to the section.
  Rect frame_box(float x1, float y1, float x2, float y2) const;
};

// Decodes `output` (batch × stride × value floats in the layout `is_e2e` names) into exactly
// `batch_count` lists, fused per slot; slot i belongs to sections[i], slots without a section stay empty.
// An output whose size does not match the layout, or a layout below its minimum value count, is an
// error naming the model; nothing is read then.
Result<std::vector<std::vector<Detection>>> decode_output(std::span<const float> output, const DecodeParams& params,
                                                          std::span<const InferenceSection> sections);

}  // namespace tessaly::inference
