#pragma once

// The blur (gaussian or diffusion) and noise censors, and their effect steps in the selection painter.

#include "canvas/canvas.hpp"
#include "canvas/image.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "canvas/shader.hpp"
#include "censoring/effect_step.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

// The frame as a shader: clamped on both axes, linear filtering. Error: "Failed to create image shader".
Result<canvas::Shader, GeneralError> frame_shader(const canvas::Image& image);

// The effective sigma of the gaussian blur: max(1, sigma × scale), not-a-number passed over.
float effective_blur_sigma(float sigma, float scale);

// The diffusion scatters each pixel at most this far at the least: scattered within a pixel, most of the
// picture stays as it was.
inline constexpr float kLeastDiffusionSigma = 2;
// The effective sigma of the diffusion blur: max(kLeastDiffusionSigma, sigma × scale), not-a-number passed over.
float effective_diffusion_sigma(float sigma, float scale);

// Blurs the image within `bounds` (its Repeat tiling wraps inside them) and draws it through the outline:
// clipped with anti-aliasing when `unfeathered`, else through a layer that keeps the paint's feathered
// coverage. Without an outline the whole image is drawn with the paint's blend mode. A non-finite
// effective sigma draws nothing.
Result<void, GeneralError> paint_gaussian_blur(float sigma, bool grayscale, canvas::Canvas& canvas,
                                               const canvas::Image& image, canvas::Paint& paint,
                                               const canvas::Path* outline, bool unfeathered,
                                               const canvas::Rect& bounds, float scale);

// Scatters every pixel within the effective sigma (the diffusion effect), through the outline or over the
// whole canvas.
Result<void, GeneralError> paint_diffusion_blur(float sigma, bool grayscale, canvas::Canvas& canvas,
                                                const canvas::Image& image, canvas::Paint& paint,
                                                const canvas::Path* outline, float scale);

// The noise effect with a fresh seed from `rng` on every call, so a still frame changes each time.
Result<void, GeneralError> paint_noise(float amount, bool monochromatic, canvas::Canvas& canvas,
                                       const canvas::Image& image, canvas::Paint& paint, const canvas::Path* outline,
                                       core::Rng& rng);

// The effect steps of the selection painter (Regular: through the outline; Inverse: the whole frame).
Result<void, GeneralError> paint_blur_step(const config::BlurCensorEffectConfig& config, const EffectStep& step);
Result<void, GeneralError> paint_noise_step(const config::NoiseCensorEffectConfig& config, const EffectStep& step,
                                            core::Rng& rng);

}  // namespace tessaly::censoring
