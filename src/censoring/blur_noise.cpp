/*
 * Hides a selection by blurring, scattering or adding noise to the frame, through an outline or,
 * when the outline is null, over the whole canvas. The two step functions turn an effect step into
 * plain arguments: an inverse step gets a reset paint and no outline. Gaussian blur works as an
 * image filter on the drawn frame, while diffusion and noise are shaders that read the frame
 * through frame_shader. The caller's paint is changed along the way and not put back.
 */
#include "censoring/blur_noise.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "censoring/effects/effects.hpp"
#include "censoring/float_cast.hpp"

namespace tessaly::censoring {

using namespace canvas;

namespace {

// Luminance weights of the gaussian's grey; alpha stays.
constexpr ColorMatrix kGaussianGray = {0.21f, 0.72f, 0.0722f, 0, 0, 0.21f, 0.72f, 0.0722f, 0, 0,
                                       0.21f, 0.72f, 0.0722f, 0, 0, 0,     0,     0,       1, 0};

void fill_outline_or_canvas(Canvas& canvas, const Path* outline, const Paint& paint) {
  if (outline) {
    canvas.draw_path(*outline, paint);
  } else {
    canvas.draw_paint(paint);
  }
}

}  // namespace

// Clamping means an effect that samples past the frame's border reads the nearest border pixel.
// The cause of a failure is replaced by one fixed message.
Result<Shader, GeneralError> frame_shader(const Image& image) {
  auto shader = Shader::image(image, TileMode::Clamp, TileMode::Clamp, FilterMode::Linear);
  if (!shader) return std::unexpected(GeneralError("Failed to create image shader"));
  return shader;
}

// The floor keeps a weak setting visible: sigma 0.4 at scale 2 gives 0.8, which is raised to 1.
float effective_blur_sigma(float sigma, float scale) { return max_num(1.0f, sigma * scale); }

Result<void, GeneralError> paint_gaussian_blur(float sigma, bool grayscale, Canvas& canvas, const Image& image,
                                               Paint& paint, const Path* outline, bool unfeathered, const Rect& bounds,
                                               float scale) {
  // An infinite sigma blurs as much as any sigma can (the canvas bounds it by the surface): drawing
  // nothing would leave the area uncensored.
  float s = effective_blur_sigma(sigma, scale);
  // Just positive infinity can get here, since the floor of 1 has already dealt with a
  // not-a-number and with negative values.
  if (!std::isfinite(s)) s = std::numeric_limits<float>::max();
  std::shared_ptr<const ImageFilter> filter = ImageFilter::blur(s, s, TileMode::Repeat);
  if (!filter) return {};
  // The grey matrix takes the blur as its input, so the blurred colours are what turns grey.
  if (grayscale) filter = ImageFilter::color_matrix(kGaussianGray, filter);

  if (!outline) {
    paint.image_filter = filter;
    canvas.draw_image(image, 0, 0, FilterMode::Nearest, &paint);
    return {};
  }
  if (unfeathered) {
    canvas.save();
    canvas.clip_path(*outline, ClipOp::Intersect, true);
    // Src swaps the old pixels for blurred ones, and the clip confines that to the outline. The
    // save and restore around it keep the clip from affecting later draws.
    paint.blend_mode = BlendMode::Src;
    paint.image_filter = filter;
    canvas.draw_image_rect(image, bounds, bounds, FilterMode::Nearest, &paint);
    canvas.restore();
    return {};
  }
  // The feathered coverage first, then the blurred image kept only where it lies.
  canvas.save_layer();
  // The shape's colour is of no account, because the SrcIn draw below uses just its alpha.
  paint.blend_mode = BlendMode::Src;
  canvas.draw_path(*outline, paint);
  // A fresh paint, because the caller's one carries the feathering and would apply it a second
  // time. With SrcIn, a coverage of 0.25 keeps a quarter of the blurred pixel.
  Paint blurred;
  blurred.blend_mode = BlendMode::SrcIn;
  blurred.image_filter = filter;
  canvas.draw_image_rect(image, bounds, bounds, FilterMode::Nearest, &blurred);
  canvas.restore();
  return {};
}

float effective_diffusion_sigma(float sigma, float scale) { return max_num(kLeastDiffusionSigma, sigma * scale); }

Result<void, GeneralError> paint_diffusion_blur(float sigma, bool grayscale, Canvas& canvas, const Image& image,
                                                Paint& paint, const Path* outline, float scale) {
  auto child = frame_shader(image);
  if (!child) return std::unexpected(child.error());
  const std::array<Shader, 1> children = {*child};
  auto shader = effects::diffusion_blur_effect().make_shader(
      {.sigma = effective_diffusion_sigma(sigma, scale), .grayscale = grayscale}, children);
  if (!shader) return std::unexpected(shader.error());
  paint.shader = *shader;
  // Scattered pixels must replace the frame; blended over it, a translucent picture would let the
  // original show.
  paint.blend_mode = BlendMode::Src;
  fill_outline_or_canvas(canvas, outline, paint);
  return {};
}

Result<void, GeneralError> paint_noise(float amount, bool monochromatic, Canvas& canvas, const Image& image,
                                       Paint& paint, const Path* outline, core::Rng& rng) {
  auto child = frame_shader(image);
  if (!child) return std::unexpected(child.error());
  const std::array<Shader, 1> children = {*child};
  // The seed is drawn after the frame shader exists, so a failure there uses up no random number.
  // The blend mode is left to the caller.
  auto shader = effects::noise_effect().make_shader(
      {.seed = rng.next_f32(), .amount = amount, .monochromatic = monochromatic}, children);
  if (!shader) return std::unexpected(shader.error());
  paint.shader = *shader;
  fill_outline_or_canvas(canvas, outline, paint);
  return {};
}

Result<void, GeneralError> paint_blur_step(const config::BlurCensorEffectConfig& config, const EffectStep& step) {
  const bool inverse = step.inverse();
  if (inverse) step.paint.reset();
  // An inverse step ignores any outline it carries, and a null outline selects the whole-canvas
  // path in both blurs.
  const Path* outline = inverse ? nullptr : step.outline;
  if (config.type == config::BlurCensorEffectType::Diffusion) {
    return paint_diffusion_blur(config.sigma, config.grayscale, step.canvas, step.image, step.paint, outline,
                                step.scale);
  }
  const bool unfeathered = !inverse && step.feather == 0;
  const Rect bounds = inverse ? step.frame_rect() : step.bounds;
  return paint_gaussian_blur(config.sigma, config.grayscale, step.canvas, step.image, step.paint, outline, unfeathered,
                             bounds, step.scale);
}

Result<void, GeneralError> paint_noise_step(const config::NoiseCensorEffectConfig& config, const EffectStep& step,
                                            core::Rng& rng) {
  // The reset has to come before the blend mode is set, or it would undo it.
  if (step.inverse()) step.paint.reset();
  step.paint.blend_mode = BlendMode::Src;
  return paint_noise(config.amount, config.monochromatic, step.canvas, step.image, step.paint,
                     step.inverse() ? nullptr : step.outline, rng);
}

}  // namespace tessaly::censoring
