// Noise: 2 × 2 blocks mixed with clipped random channels.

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

struct Noise {
  ChildSampler image;
  float seed;
  float amount;
  bool monochromatic;

  float random(float x, float y) const {
    return fract(std::sin(x * (12.9898f + seed) + y * (78.233f + seed)) * 43758.5453123f);
  }
  float channel(float x, float y) const {
    const float v = random(x, y);
    if (v < 0.25f) return 0.0f;
    if (v > 0.75f) return 1.0f;
    return v;
  }

  // The result depends only on the 2 × 2 block, so the four pixels of a block share it.
  BandCache cache;

  Pixel pixel(float x, float y) {
    const float bx = ffloor(x / 2.0f) * 2.0f;
    const float by = ffloor(y / 2.0f) * 2.0f;
    return cache.get(by, bx / 2.0f, [&] { return float4_to_pixel(block(bx, by)); });
  }

  Float4 block(float bx, float by) const {
    const Float4 c = (image(bx, by) + image(bx + 1, by) + image(bx, by + 1) + image(bx + 1, by + 1)) * 0.25f;
    Float4 noise;
    if (monochromatic) {
      const float n = channel(bx + c.r, by + c.g);
      noise = {n, n, n, c.a};
    } else {
      noise = {channel(bx + c.r, by + c.g), channel(bx + c.g, by + c.b), channel(bx + c.b, by + c.r), c.a};
    }
    const float ux = fract(bx / c.b);
    const float uy = fract(by / c.r);
    const float t = clamp01(std::cos(2.0f * kPi * uy) * 0.2f * std::sqrt(-2.0f * std::log(1.0f - ux)) + amount);
    return mix(c, noise, t);
  }
};

Shader make_noise(std::span<const std::byte> u, const ImageShader& child) {
  return kernel_shader(Noise{ChildSampler(child), uniform_float(u, 0), uniform_float(u, 4), uniform_int(u, 8) == 1, {}},
                       8);
}

}  // namespace

const RuntimeEffect& noise_effect() {
  static const RuntimeEffect effect(
      {"noise_effect",
       RuntimeEffectKind::Shader,
       "image",
       {{"seed", UniformType::Float}, {"amount", UniformType::Float}, {"monochromatic", UniformType::Int}},
       make_noise,
       nullptr});
  return effect;
}

}  // namespace tessaly::censoring::effects
