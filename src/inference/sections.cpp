/*
 * Cuts a frame into a grid of equally sized, overlapping rectangles, listed row by row. Fixed mode
 * takes the given counts; adaptive mode ignores them and picks a count along the longer side that
 * brings the sections closest to square.
 */
#include "inference/sections.hpp"

#include <algorithm>
#include <cmath>

#include "inference/float_ops.hpp"

namespace tessaly::inference {

namespace {

// Compares the whole counts on both sides of the aspect ratio; the logarithm weighs too long and
// too short alike. Without overlap, 1920x1080 tries 1 (ratio 1.78) and 2 (0.89, or 1.13 inverted)
// and takes 2. Ties go to the larger count, and neither side may be 0.
std::uint32_t adaptive_count(float w, float h, float overlap) {
  const float l = std::max(w, h);
  const float s = std::min(w, h);
  const float a = l / s;
  const float p = 1.0f + overlap;
  auto deviation = [&](std::uint32_t n) {
    const float r = std::min(l / static_cast<float>(n) * p, l) / std::min(s * p, s);
    return std::log(std::max(r, 1.0f / r));
  };
  const std::uint32_t nf = saturating_u32(std::max(std::floor(a), 1.0f));
  const std::uint32_t nc = saturating_u32(std::max(std::ceil(a), 1.0f));
  return deviation(nf) < deviation(nc) ? nf : nc;
}

}  // namespace

FrameSections compute_inference_sections(std::uint32_t width, std::uint32_t height, config::SectioningMode mode,
                                         std::uint32_t columns, std::uint32_t rows, float overlap) {
  if (width == 0 || height == 0) return FrameSections{{InferenceSection{0, 0, width, height}}, 1, 1};

  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  std::uint32_t c = std::max<std::uint32_t>(columns, 1);
  std::uint32_t r = std::max<std::uint32_t>(rows, 1);
  if (mode == config::SectioningMode::Adaptive) {
    const std::uint32_t n = adaptive_count(w, h, overlap);
    if (height > width) {
      c = 1;
      r = n;
    } else {
      c = n;
      r = 1;
    }
  }

  const float o = overlap;
  const float bw = w / static_cast<float>(c);
  const float bh = h / static_cast<float>(r);
  // Spreading the overlap over the gaps ends the last section at the frame's edge: width 1920, 3
  // columns and overlap 0.1 give `ox` 64, `sx` 32, width 704 and x at 0, 608 and 1216.
  const std::uint32_t ox = saturating_u32(bw * o);
  const std::uint32_t oy = saturating_u32(o * bh);
  const float sx = c > 1 ? static_cast<float>(ox) / static_cast<float>(c - 1) : 0.0f;
  const float sy = r > 1 ? static_cast<float>(oy) / static_cast<float>(r - 1) : 0.0f;
  const std::uint32_t sw = std::min(width, saturating_u32(bw) + ox);
  const std::uint32_t sh = std::min(height, saturating_u32(bh) + oy);

  FrameSections out;
  out.columns = c;
  out.rows = r;
  out.sections.reserve(static_cast<std::size_t>(c) * r);
  for (std::uint32_t j = 0; j < r; ++j) {
    const float fj = static_cast<float>(j);
    const std::uint32_t y = saturating_u32(std::max(fj * bh - fj * sy, 0.0f));
    for (std::uint32_t i = 0; i < c; ++i) {
      const float fi = static_cast<float>(i);
      const std::uint32_t x = saturating_u32(std::max(fi * bw - fi * sx, 0.0f));
      out.sections.push_back(InferenceSection{x, y, sw, sh});
    }
  }
  return out;
}

}  // namespace tessaly::inference
