// Blenders that take one channel from the source.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "canvas/pixel_kernel.hpp"
#include "canvas/runtime_effect.hpp"
#include "censoring/effects/effect_rows.hpp"
#include "censoring/effects/effects.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

// Mixes one colour channel of the source into the destination and keeps the destination's other
// two colours, while alpha comes from the source. blend does this for a single pixel and blend_row
// hands a whole row to channel_blend_row, so the two must follow the same formula. The make
// functions fix the channel and take the intensity from the uniforms, and the two accessors wrap
// them as named effects.
class ChannelBlend final : public BlenderKernel {
 public:
  ChannelBlend(BlendChannel channel, float intensity) : channel_(channel), i_(intensity) {}
  Float4 blend(Float4 s, Float4 d) const override {
    // With intensity 0.25, a source red of 0.8 over a destination red of 0.4 gives 0.2 + 0.3 =
    // 0.5.
    if (channel_ == BlendChannel::Red) return {s.r * i_ + d.r * (1.0f - i_), d.g, d.b, s.a};
    return {d.r, s.g * i_ + d.g * (1.0f - i_), d.b, s.a};
  }
  void blend_row(const Pixel* src, Float4 color, const Pixel* dst, Pixel* out, std::size_t n) const override {
    channel_blend_row(channel_, i_, src, color, dst, out, n);
  }

 private:
  BlendChannel channel_;
  float i_;
};

Blender make_green_blend(const ChannelBlendUniforms& u) {
  return std::make_shared<ChannelBlend>(BlendChannel::Green, u.intensity);
}
Blender make_red_blend(const ChannelBlendUniforms& u) {
  return std::make_shared<ChannelBlend>(BlendChannel::Red, u.intensity);
}

}  // namespace

const BlenderEffect<ChannelBlendUniforms>& green_channel_blend_effect() {
  static const BlenderEffect<ChannelBlendUniforms> effect("green_channel_blend_effect", make_green_blend);
  return effect;
}

const BlenderEffect<ChannelBlendUniforms>& red_channel_blend_effect() {
  static const BlenderEffect<ChannelBlendUniforms> effect("red_channel_blend_effect", make_red_blend);
  return effect;
}

}  // namespace tessaly::censoring::effects
