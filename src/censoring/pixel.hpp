#pragma once

// The pixel censor: mosaic, hexagon and glitch cells (pixel kernels) and their effect steps. Halftone is
// in halftone.hpp.

#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "canvas/runtime_effect.hpp"
#include "canvas/shader.hpp"
#include "censoring/detection.hpp"
#include "censoring/effect_step.hpp"
#include "censoring/effects/effects.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

// The cell effects' uniforms: pixel_size (from `cell_scale`; a hexagon's side of the same area),
// color_precision, grid_width (from `scale`), grid_color (bytes / 256), accurate_sampling, grayscale.
effects::CellUniforms pixel_uniforms(const config::PixelCensorEffectConfig& config, float scale, float cell_scale,
                                     bool hexagon);

// The cell scale of an area drawn by itself: its largest (w + h) / 2 of the detection boxes over a quarter
// of the mean frame side, times the frame scale (so 256 pixels give 1 at every frame size).
float pixel_area_cell_scale(const std::vector<Detection>& members, float frame_width, float frame_height, float scale);

// The effect for the configuration's type: hexagon for Hexagon, the square cells otherwise.
const canvas::ShaderEffect<effects::CellUniforms>& pixel_cell_effect(const config::PixelCensorEffectConfig& config);

// Fills the outline with the cell effect over `image_shader`. Error: "Failed to create shader".
Result<void, GeneralError> paint_pixel_cells(const canvas::Path& outline, canvas::Canvas& canvas, canvas::Paint& paint,
                                             const config::PixelCensorEffectConfig& config,
                                             const canvas::ShaderEffect<effects::CellUniforms>& effect,
                                             const canvas::Shader& image_shader, float scale, float cell_scale);

// The effect step of every type, areas drawn together (Regular) or the whole frame (Inverse).
// Errors: "Failed to create image shader", "Failed to create shader", and the halftone's.
Result<void, GeneralError> paint_pixel_step(const config::PixelCensorEffectConfig& config, const EffectStep& step);

// One area drawn by itself (the detection-scaled cells): `step.outline` is this area's own outline and the
// paint is prepared for it. The caller draws each area's shadow, text, caption and border around it.
Result<void, GeneralError> paint_pixel_area_step(const config::PixelCensorEffectConfig& config, const EffectStep& step,
                                                 const CensorArea& area);

}  // namespace tessaly::censoring
