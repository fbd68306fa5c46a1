// Diffusion blur: each pixel scattered to a random point within sigma.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(region.top, region.bottom, kBandRows),
                      [&](const tbb::blocked_range<std::int32_t>& rows) {
                        for (std::int32_t x = region.left; x < region.right; x += kStripColumns) {
                          const std::int32_t n = std::min(kStripColumns, region.right - x);
                          for (std::int32_t y = rows.begin(); y < rows.end(); ++y) {
                            diffusion_row(params_, device_to_local, x, y, n,
                                          out + static_cast<std::size_t>(y - region.top) * stride + (x - region.left));
                          }
                        }
                      });
  }

 private:
  static constexpr std::int32_t kBandRows = 128;
  static constexpr std::int32_t kStripColumns = 64;

  ChildSampler image_;  // keeps the picture that params_ reads
  DiffusionParams params_;
};

Shader make_diffusion_blur(std::span<const std::byte> u, const ImageShader& child) {
  return Shader::kernel(
      std::make_shared<DiffusionKernel>(ChildSampler(child), uniform_float(u, 0), uniform_int(u, 4) == 1));
}

}  // namespace

const RuntimeEffect& diffusion_blur_effect() {
  static const RuntimeEffect effect({"diffusion_blur_effect",
                                     RuntimeEffectKind::Shader,
                                     "image",
                                     {{"sigma", UniformType::Float}, {"grayscale", UniformType::Int}},
                                     make_diffusion_blur,
                                     nullptr});
  return effect;
}

}  // namespace tessaly::censoring::effects
