// Blenders that take one channel from the source.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "canvas/pixel_kernel.hpp"
#include "canvas/runtime_effect.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/effects/shading.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

class GreenChannelBlend final : public BlenderKernel {
 public:
  explicit GreenChannelBlend(float intensity) : i_(intensity) {}
  Float4 blend(Float4 s, Float4 d) const override { return {d.r, s.g * i_ + d.g * (1.0f - i_), d.b, s.a}; }

 private:
  float i_;
};

class RedChannelBlend final : public BlenderKernel {
 public:
  explicit RedChannelBlend(float intensity) : i_(intensity) {}
  Float4 blend(Float4 s, Float4 d) const override { return {s.r * i_ + d.r * (1.0f - i_), d.g, d.b, s.a}; }

 private:
  float i_;
};

Blender make_green_blend(std::span<const std::byte> u) {
  return std::make_shared<GreenChannelBlend>(uniform_float(u, 0));
}
Blender make_red_blend(std::span<const std::byte> u) { return std::make_shared<RedChannelBlend>(uniform_float(u, 0)); }

}  // namespace

const RuntimeEffect& green_channel_blend_effect() {
  static const RuntimeEffect effect({"green_channel_blend_effect",
                                     RuntimeEffectKind::Blender,
                                     std::nullopt,
                                     {{"intensity", UniformType::Float}},
                                     nullptr,
                                     make_green_blend});
  return effect;
}

const RuntimeEffect& red_channel_blend_effect() {
  static const RuntimeEffect effect({"red_channel_blend_effect",
                                     RuntimeEffectKind::Blender,
                                     std::nullopt,
                                     {{"intensity", UniformType::Float}},
                                     nullptr,
                                     make_red_blend});
  return effect;
}

}  // namespace tessaly::censoring::effects
