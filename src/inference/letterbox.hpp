#pragma once

// Model input preparation: every section of a frame is scaled into a model-sized image with its aspect
// ratio kept, centred, bordered with black, and written as planar 32-bit floats in the order blue, green,
// red, one section after the other ([N, 3, H, W]).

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
