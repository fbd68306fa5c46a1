#pragma once

// Internal to the censor effects: their arithmetic over rows of pixels, in vector form, compiled for several
// instruction sets and run with the best one the machine has (chosen on first use).

#include <cstdint>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/pixel_kernel.hpp"

namespace tessaly::censoring::effects {

struct DiffusionParams {
  canvas::ChildView image;
  float sigma = 0;
  bool grayscale = false;
};

// Device pixels x0 .. x0 + n - 1 of row y, each at its local point under `to_local`.
void diffusion_row(const DiffusionParams& params, const canvas::Matrix& to_local, std::int32_t x0, std::int32_t y,
                   std::int32_t n, canvas::Pixel* out);

struct NoiseParams {
  canvas::ChildView image;
  float seed = 0;
  float amount = 0;
  bool monochromatic = false;
};

// The colours of `n` 2 × 2 blocks side by side, the first with its corner at (bx0, by).
void noise_blocks(const NoiseParams& params, float bx0, float by, std::int32_t n, canvas::Pixel* out);
// Device pixels x0 .. x0 + n - 1 of row y, each with the colour of the block that holds its local point.
void noise_row(const NoiseParams& params, const canvas::Matrix& to_local, std::int32_t x0, std::int32_t y,
               std::int32_t n, canvas::Pixel* out);

}  // namespace tessaly::censoring::effects
