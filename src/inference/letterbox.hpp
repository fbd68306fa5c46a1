#pragma once

// Model input preparation: every section of a frame is scaled into a model-sized image with its aspect
// ratio kept, centred, bordered with black, and written as planar 32-bit floats in the order blue, green,
// red, one section after the other ([N, 3, H, W]). The same geometry maps the model's boxes back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/detection.hpp"

namespace tessaly::inference {

// A captured frame: 32-bit BGRA pixels (bytes B, G, R, A), rows `stride` bytes apart.
struct FrameView {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// What drives the preparation of one section: twelve 32-bit integers, little-endian, 48 bytes.
struct SectionInputRecord {
  std::int32_t srcWidth = 0;
  std::int32_t srcHeight = 0;
  std::int32_t dstWidth = 0;
  std::int32_t dstHeight = 0;
  std::int32_t regionStartX = 0;
  std::int32_t regionStartY = 0;
  std::int32_t regionWidth = 0;
  std::int32_t regionHeight = 0;
  std::int32_t dstOffsetElements = 0;
  std::int32_t _pad0 = 0;
  std::int32_t _pad1 = 0;
  std::int32_t _pad2 = 0;
  friend bool operator==(const SectionInputRecord&, const SectionInputRecord&) = default;
};
static_assert(sizeof(SectionInputRecord) == 48);

// Where a section lies in the model input: `scale` section pixels per model pixel; its image is
// `image_width` × `image_height` model pixels from (`pad_x`, `pad_y`), whole pixels with the odd border
// pixel to the right or bottom. Model pixel i of the image samples the section at its centre, section
// pixel trunc((i + 0.5) × scale), and so stands for section pixels [i × scale, (i + 1) × scale): the
// letterbox writes with it and the decoding reads boxes back with it, so the two never disagree by a
// fraction of a pixel.
struct LetterboxTransform {
  float scale = 1.0f;
  std::int32_t pad_x = 0;
  std::int32_t pad_y = 0;
  std::int32_t image_width = 0;
  std::int32_t image_height = 0;

  // A section of `region_width` × `region_height` in a model input of `input_width` × `input_height`.
  static LetterboxTransform of(std::int32_t input_width, std::int32_t input_height, std::int32_t region_width,
                               std::int32_t region_height);

  // A model input coordinate as a section coordinate.
  float section_x(float model_x) const { return (model_x - static_cast<float>(pad_x)) * scale; }
  float section_y(float model_y) const { return (model_y - static_cast<float>(pad_y)) * scale; }
  // The section pixel that model pixel `i` of the image samples (before clamping to the frame).
  std::int32_t sample_of(std::int32_t i) const;
};

// Clears `records` (keeping its storage) and appends one record per section, section i writing from
// element i × 3 × input_width × input_height.
void fill_section_records(std::vector<SectionInputRecord>& records, std::uint32_t frame_width,
                          std::uint32_t frame_height, std::uint32_t input_width, std::uint32_t input_height,
                          std::span<const InferenceSection> sections);

// Writes every record's section image into `input` (pixels by nearest sample, border 0.0). Every element
// of each record's image is written. Records that do not match the frame's size, or that would write
// past `input`, are refused with an error before anything is written.
Result<void> letterbox_sections(const FrameView& frame, std::span<const SectionInputRecord> records,
                                std::span<float> input);

}  // namespace tessaly::inference
