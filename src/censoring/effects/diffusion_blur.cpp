// Diffusion blur: each pixel scattered to a random point within sigma.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "canvas/band_runner.hpp"
#include "canvas/pixel_kernel.hpp"
#include "canvas/runtime_effect.hpp"
#include "censoring/effects/effect_rows.hpp"
#include "censoring/effects/effects.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

// Rows of pixels in parallel, each in vector form.
class DiffusionKernel final : public ShaderKernel {
 public:
  DiffusionKernel(ChildSampler image, float sigma, bool grayscale)
      : image_(std::move(image)), params_{image_.view(), sigma, grayscale} {}

  void shade(const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride) const override {
    // Strips of columns down a band of rows: the pixels a strip scatters from stay in the first-level
    // cache as it moves down, where whole rows would not.
    const std::int64_t per_row = region.width() * kShadePixel;
    run_in_bands(region.top, region.bottom, {.per_row = per_row, .per_band = kWarmRows * per_row, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t x = region.left; x < region.right; x += kStripColumns) {
                     const std::int32_t n = std::min(kStripColumns, region.right - x);
                     for (std::int32_t y = top; y < bottom; ++y) {
                       diffusion_row(params_, device_to_local, x, y, n,
                                     out + static_cast<std::size_t>(y - region.top) * stride + (x - region.left));
                     }
                   }
                 });
  }

 private:
  // A strip's first rows of a band fill the cache with the pixels it scatters from: a band pays about
  // this many rows' work before its rows run from the cache.
  static constexpr std::int64_t kWarmRows = 16;
  static constexpr std::int32_t kStripColumns = 64;

  ChildSampler image_;  // keeps the picture that params_ reads
  DiffusionParams params_;
};

Shader make_diffusion_blur(const DiffusionBlurUniforms& u, const ImageShader& child) {
  return Shader::kernel(std::make_shared<DiffusionKernel>(ChildSampler(child), u.sigma, u.grayscale));
}

}  // namespace

const ShaderEffect<DiffusionBlurUniforms>& diffusion_blur_effect() {
  static const ShaderEffect<DiffusionBlurUniforms> effect("diffusion_blur_effect", "image", make_diffusion_blur);
  return effect;
}

}  // namespace tessaly::censoring::effects
