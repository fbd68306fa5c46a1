// Noise: 2 × 2 blocks mixed with clipped random channels.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/pixel_kernel.hpp"
#include "canvas/runtime_effect.hpp"
#include "canvas/scratch.hpp"
#include "censoring/effects/effect_rows.hpp"
#include "censoring/effects/effects.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

// The result depends only on the 2 × 2 block. Under a translation by whole pixels each block is worked out
// once for its four pixels; under any other transform each pixel works out the block that holds it.
class NoiseKernel final : public ShaderKernel {
 public:
  NoiseKernel(ChildSampler image, float seed, float amount, bool monochromatic)
      : image_(std::move(image)), params_{image_.view(), seed, amount, monochromatic} {}

  void shade(const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride) const override {
    if (whole_translation(device_to_local)) {
      shade_blocks(static_cast<std::int32_t>(device_to_local.tx), static_cast<std::int32_t>(device_to_local.ty), region,
                   out, stride);
      return;
    }
    run_in_bands(region.top, region.bottom,
                 {.per_row = region.width() * kShadePixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t y = top; y < bottom; ++y) {
                     noise_row(params_, device_to_local, region.left, y, region.width(),
                               out + static_cast<std::size_t>(y - region.top) * stride);
                   }
                 });
  }

 private:
  // Small enough that pixel centres plus the offset stay exact in floats.
  static bool whole_translation(const Matrix& m) {
    constexpr float kLimit = 1 << 22;
    return m.is_translate() && m.tx == ffloor(m.tx) && m.ty == ffloor(m.ty) && m.tx > -kLimit && m.tx < kLimit &&
           m.ty > -kLimit && m.ty < kLimit;
  }

  // Local pixel centre x + 0.5 + t lies in the block whose corner is 2 · floor((x + t) / 2).
  void shade_blocks(std::int32_t tx, std::int32_t ty, const IRect& region, Pixel* out, std::size_t stride) const {
    const std::int32_t j0 = (region.left + tx) >> 1, j1 = (region.right - 1 + tx) >> 1;
    const std::int32_t k0 = (region.top + ty) >> 1, k1 = (region.bottom - 1 + ty) >> 1;
    const std::int32_t blocks = j1 - j0 + 1;
    const std::int32_t odd = region.left + tx - 2 * j0;  // the first pixel is the right one of its block
    // A row of blocks: its noise, then two rows of pixels from it.
    const RowWork work{
        .per_row = blocks * kShadePixel + 2 * region.width() * kScanPixel, .per_band = 0, .rows_together = 1};
    run_in_bands(k0, k1 + 1, work, [&](std::int32_t first, std::int32_t end) {
      ScratchBuffer<Pixel> values(static_cast<std::size_t>(blocks), ScratchBuffer<Pixel>::ForOverwrite{});
      for (std::int32_t k = first; k < end; ++k) {
        noise_blocks(params_, static_cast<float>(2 * j0), static_cast<float>(2 * k), blocks, values.data());
        Pixel* first = nullptr;
        for (std::int32_t y = std::max(2 * k - ty, region.top); y < std::min(2 * k + 2 - ty, region.bottom); ++y) {
          Pixel* row = out + static_cast<std::size_t>(y - region.top) * stride;
          if (first) {
            std::copy(first, first + region.width(), row);
            continue;
          }
          for (std::int32_t i = 0; i < region.width(); ++i) row[i] = values[static_cast<std::size_t>((i + odd) >> 1)];
          first = row;
        }
      }
    });
  }

  ChildSampler image_;  // keeps the picture that params_ reads
  NoiseParams params_;
};

Shader make_noise(const NoiseUniforms& u, const ImageShader& child) {
  return Shader::kernel(std::make_shared<NoiseKernel>(ChildSampler(child), u.seed, u.amount, u.monochromatic));
}

}  // namespace

const ShaderEffect<NoiseUniforms>& noise_effect() {
  static const ShaderEffect<NoiseUniforms> effect("noise_effect", "image", make_noise);
  return effect;
}

}  // namespace tessaly::censoring::effects
