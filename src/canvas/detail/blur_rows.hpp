#pragma once

// Internal to the canvas library: the rows of a large blur's change of scale (block sums down, linear
// interpolation back up), in vector form for the best instruction set the machine has (chosen on first
// use). Every instruction set gives the same bits: plain IEEE operations in the order the blur defines.

#include <cstddef>
#include <cstdint>

#include "canvas/color.hpp"

namespace tessaly::canvas::detail {

// sums[i] = Σ rows[k][i] over k < count; count at most 257, so no sum leaves 16 bits.
void sum_byte_rows(const std::uint8_t* const* rows, std::size_t count, std::size_t n, std::uint16_t* sums);

// Where each of `n` full-size positions takes its value from: small[i0] + (small[i1] − small[i0]) · t.
struct ScaleTaps {
  const std::int32_t* i0 = nullptr;
  const std::int32_t* i1 = nullptr;
  const float* t = nullptr;
  std::size_t n = 0;
};

// One small row of pixels interpolated to full width: channel c (b, g, r, a) of position x, in 0..255,
// at wide[c · plane + x].
void widen_pixel_row(const Pixel* small, const ScaleTaps& taps, float* wide, std::size_t plane);
// The same for one plane of coverage (its values already as floats).
void widen_alpha_row(const float* small, const ScaleTaps& taps, float* wide);

// out[x] = top + (bottom − top) · t per channel, rounded to 8 bits, each colour kept at or below alpha.
void lerp_pixel_row(const float* top, const float* bottom, std::size_t plane, float t, Pixel* out, std::size_t n);
// The same for coverage.
void lerp_alpha_row(const float* top, const float* bottom, float t, std::uint8_t* out, std::size_t n);

}  // namespace tessaly::canvas::detail
