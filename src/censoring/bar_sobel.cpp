/*
 * Paints a selection with a flat colour, a faded copy of the frame or the frame's edge picture.
 * Through an outline the steps draw with the paint as it was handed over, changing just what they
 * need; over the whole frame they reset it first. The frame comes in as a shader or a drawn image,
 * and a failure to build a shader goes back to the caller as the step's error.
 */
#include "censoring/bar_sobel.hpp"

#include <algorithm>
#include <array>

#include "censoring/blur_noise.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/float_cast.hpp"

namespace tessaly::censoring {

using namespace canvas;

std::uint8_t bar_erase_alpha(float opacity, config::CensorSelectionMode mode) {
  // std::clamp keeps a not-a-number, which the saturating cast turns into 0.
  if (mode == config::CensorSelectionMode::Inverse) {
    // The cut to a whole number falls on the product here and on the difference below. Opacity
    // 0.25 gives 63.75, so this returns 255 − 63 = 192, while the other mode cuts 191.25 to 191.
    return static_cast<std::uint8_t>(255 - saturate_cast<std::uint8_t>(std::clamp(opacity * 255.0f, 0.0f, 255.0f)));
  }
  return saturate_cast<std::uint8_t>(std::clamp(255.0f - opacity * 255.0f, 0.0f, 255.0f));
}

namespace {

// Sets `paint` to write the frame back at the erase's alpha.
Result<void, GeneralError> set_erase_paint(const config::BarCensorEffectConfig& config, const EffectStep& step) {
  auto shader = frame_shader(step.image);
  if (!shader) return std::unexpected(shader.error());
  step.paint.color = {0, 0, 0, static_cast<float>(bar_erase_alpha(config.opacity, step.mode)) / 255.0f};
  // Src puts the faded frame in place of the old pixels; with SrcOver they would show through it
  // and nothing would be erased.
  step.paint.blend_mode = BlendMode::Src;
  step.paint.shader = *shader;
  return {};
}

Result<void, GeneralError> paint_bar_regular(const config::BarCensorEffectConfig& config, const EffectStep& step) {
  Paint& paint = step.paint;
  if (config.type == config::BarCensorEffectType::Erase) {
    if (auto set = set_erase_paint(config, step); !set) return set;
  } else {
    if (config.color.alpha() < 255) {
      // Clear the region, then add the image back, so the colour lands on the image exactly (an earlier
      // censor included) and the feathered edge blends like the colour's.
      paint.color = Color4f::black();
      // Where the edge coverage is 0.5, this takes away half of what the canvas holds and the Plus
      // draw adds half of the frame, so the two always sum to a full pixel.
      paint.blend_mode = BlendMode::DstOut;
      step.canvas.draw_path(*step.outline, paint);
      auto shader = frame_shader(step.image);
      if (!shader) return std::unexpected(shader.error());
      paint.blend_mode = BlendMode::Plus;
      paint.shader = *shader;
      step.canvas.draw_path(*step.outline, paint);
    }
    paint.blend_mode = BlendMode::SrcOver;
    paint.style = PaintStyle::Fill;
    // The shader of the Plus draw has to go, or the last draw would paint the frame again instead
    // of the colour.
    paint.shader.reset();
    paint.set_argb(config.color.argb);
  }
  step.canvas.draw_path(*step.outline, paint);
  return {};
}

Result<void, GeneralError> paint_bar_inverse(const config::BarCensorEffectConfig& config, const EffectStep& step) {
  Paint& paint = step.paint;
  // The whole frame is covered, so outline settings such as feathering must not carry over.
  paint.reset();
  if (config.type == config::BarCensorEffectType::Erase) {
    if (auto set = set_erase_paint(config, step); !set) return set;
    step.canvas.draw_paint(paint);
    return {};
  }
  if (config.color.alpha() < 255) {
    paint.blend_mode = BlendMode::Src;
    step.canvas.draw_image(step.image, 0, 0, FilterMode::Nearest, &paint);
  }
  paint.blend_mode = BlendMode::SrcOver;
  paint.set_argb(config.color.argb);
  step.canvas.draw_rect(step.frame_rect(), paint);
  return {};
}

}  // namespace

Result<void, GeneralError> paint_bar_step(const config::BarCensorEffectConfig& config, const EffectStep& step) {
  if (step.inverse()) return paint_bar_inverse(config, step);
  // Comes after the inverse case, which needs no outline. A regular step without one draws nothing
  // and succeeds.
  if (!step.outline) return {};
  return paint_bar_regular(config, step);
}

Result<void, GeneralError> paint_sobel_step(const config::SobelCensorEffectConfig& config, const EffectStep& step) {
  auto child = frame_shader(step.image);
  if (!child) return std::unexpected(child.error());
  const std::array<Shader, 1> children = {*child};
  auto shader = effects::sobel_effect().make_shader({.inverted_color = config.inverse}, children);
  if (!shader) return std::unexpected(GeneralError("Failed to make sobel shader"));
  if (step.inverse()) {
    step.paint.reset();
    step.paint.shader = *shader;
    step.canvas.draw_paint(step.paint);
  } else if (step.outline) {
    // No reset here: the blend mode and coverage set by the caller still shape the edge picture.
    step.paint.shader = *shader;
    step.canvas.draw_path(*step.outline, step.paint);
  }
  return {};
}

}  // namespace tessaly::censoring
