#pragma once

// Cutting a frame into the sections that are scanned separately.

#include <cstdint>
#include <vector>

#include "config/enums.hpp"
#include "inference/detection.hpp"

namespace tessaly::inference {

struct FrameSections {
  std::vector<InferenceSection> sections;  // row-major
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
};

// The sections of a width × height frame. Fixed mode uses the configured counts (0 counts as 1);
// Adaptive mode picks one row or one column of sections whose shape is closest to square. Neighbours
// overlap by about `overlap` × the cell size. A frame without pixels gets one empty section.
FrameSections compute_inference_sections(std::uint32_t width, std::uint32_t height, config::SectioningMode mode,
                                         std::uint32_t columns, std::uint32_t rows, float overlap);

}  // namespace tessaly::inference
