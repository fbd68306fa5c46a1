#pragma once

// Internal to the censor effects: their arithmetic over rows of pixels, in vector form, compiled for several
// instruction sets and run with the best one the machine has (chosen on first use).

#include <cstddef>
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

// The luminance and alpha of the picture's pixels at (x0 + i, y), i < n, for the edge effects.
void luminance_row(const canvas::ChildView& image, float x0, float y, std::int32_t n, float* luminance, float* alpha);

// How the edge effects show the Sobel magnitude m: grey m (or 1 - m when inverted) with the pixel's alpha,
// or white below the threshold and black elsewhere.
struct EdgeOut {
  bool threshold = false;
  bool inverted = false;
  float value = 0;  // the threshold
};
// Pixels i < n of a row from three rows of luminance, each starting one pixel to the left of the first
// output; `alpha` is the middle row's, aligned with the output.
void edge_row(const EdgeOut& how, const float* up, const float* mid, const float* down, const float* alpha,
              std::int32_t n, canvas::Pixel* out);

enum class BlendChannel : std::uint8_t { Red, Green };

// The channel blends: the channel of the source (`src`, or `color` everywhere when null) mixed into `dst`'s
// by `intensity`, the other channels kept and the source's alpha taken, into `out` (which may be `dst`).
void channel_blend_row(BlendChannel channel, float intensity, const canvas::Pixel* src, canvas::Float4 color,
                       const canvas::Pixel* dst, canvas::Pixel* out, std::size_t n);

}  // namespace tessaly::censoring::effects
