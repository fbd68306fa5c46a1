// Diffusion blur: each pixel scattered to a random point within sigma.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "canvas/pixel_kernel.hpp"
#include "canvas/runtime_effect.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/effects/shading.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

struct DiffusionBlur {
  ChildSampler image;
  float sigma;
  bool grayscale;

  static float random(float x, float y) { return fract(std::sin(x * 12.9898f + y * 78.233f) * 43758.5453123f); }

  Float4 operator()(float x, float y) const {
    const Float4 c0 = image(x, y);
    const float angle = random(x * c0.r, y * c0.b) * 6.28318530718f;
    const float radius = std::sqrt(random(x, y)) * sigma;
    Float4 c = image(x + std::cos(angle) * radius, y + std::sin(angle) * radius);
    if (grayscale) {
      const float l = luminance(c);
      c = {l, l, l, 1.0f};
    }
    return c;
  }
};

Shader make_diffusion_blur(std::span<const std::byte> u, const ImageShader& child) {
  return kernel_shader(DiffusionBlur{ChildSampler(child), uniform_float(u, 0), uniform_int(u, 4) == 1});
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
