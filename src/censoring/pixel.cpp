/*
 * Turns a pixel censor's settings into shader uniforms and draws the resulting cells over the
 * frame image. The step functions set the blend mode and wrap the image as a shader;
 * pixel_uniforms then works out the cell size, and the chosen effect's shader goes into the step's
 * paint for the draw. Halftone leaves this path early, before an effect is chosen. Failures come
 * back as errors before the draw of the cells, and a step without an outline counts as success
 * with nothing drawn.
 */
#include "censoring/pixel.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include "censoring/blur_noise.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/float_cast.hpp"
#include "censoring/halftone.hpp"

namespace tessaly::censoring {

using namespace canvas;

namespace {

// The area factor of a regular hexagon of side 1 (3√3 / 2).
constexpr float kHexagonArea = 2.598076f;

// Step between neighbouring colour levels when a channel runs from 0 to 1: 4 colours give 1 / 3, 2
// give 1. The full 256 returns -1 instead of 1 / 255, a step below 0 like the one that 0 colours
// give.
float color_precision(std::int32_t channel_colors) {
  if (channel_colors == 256) return -1.0f;
  // One colour would need an infinite step: it counts as two. Zero and below give a step of at most 0,
  // which leaves colours unquantised. 64 bits: the lowest int minus 1 does not overflow.
  const std::int64_t levels = channel_colors == 1 ? 2 : channel_colors;
  return 1.0f / static_cast<float>(levels - 1);
}

}  // namespace

effects::CellUniforms pixel_uniforms(const config::PixelCensorEffectConfig& config, float scale, float cell_scale,
                                     bool hexagon) {
  // A grid that is switched on stays at least 1 wide, however small the scale; without this floor,
  // thin lines could round away on small frames.
  const float grid = config.grid_width > 0 ? max_num(1.0f, rnd(config.grid_width * scale)) : 0.0f;
  // The grid is added to the cell, not cut out of it: size 20 with a grid of 2 at scale 1 gives
  // 22. The floor of 2 also catches a cell scale of 0.
  const float cell = max_num(2.0f, rnd(config.size * cell_scale + grid));
  // Equal area keeps both shapes equally coarse: a cell of 20 has area 400, and 400 / 2.598 has
  // the root 12.4, the hexagon's side.
  const float pixel_size = hexagon ? std::sqrt(cell * cell / kHexagonArea) : cell;
  const config::Color g = config.grid_color;
  return {.pixel_size = pixel_size,
          .color_precision = color_precision(config.channel_colors),
          .grid_width = grid,
          .grid_color = {static_cast<float>(g.red()) / 256.0f, static_cast<float>(g.green()) / 256.0f,
                         static_cast<float>(g.blue()) / 256.0f, static_cast<float>(g.alpha()) / 256.0f},
          .accurate_sampling = config.sampling_mode == config::PixelSamplingMode::Accurate,
          .grayscale = config.grayscale};
}

// Without members the result is 0, which pixel_uniforms lifts to its smallest cell.
float pixel_area_cell_scale(const std::vector<Detection>& members, float frame_width, float frame_height, float scale) {
  float largest = 0;
  for (const Detection& d : members) {
    const float side = ((d.box.right - d.box.left) + (d.box.bottom - d.box.top)) / 2.0f;
    // The later detection wins a tie; a not-a-number side is passed over.
    if (side >= largest) largest = side;
  }
  // In a 1920 x 1080 frame the mean side is 1500 and a quarter of it 375, so a 300 x 450 box,
  // whose side is also 375, gives exactly `scale`.
  return largest / ((frame_width + frame_height) * 0.5f * 0.25f) * scale;
}

// Halftone would fall through to the square cells here, so the step functions must branch to
// paint_halftone first.
const ShaderEffect<effects::CellUniforms>& pixel_cell_effect(const config::PixelCensorEffectConfig& config) {
  return config.type == config::PixelCensorEffectType::Hexagon ? effects::hexagon_pixel_effect()
                                                               : effects::mosaic_pixel_effect();
}

namespace {

// The image shader becomes the effect's single child, the source its cells take their colours
// from. Whatever make_shader reports is replaced by one fixed message.
Result<Shader, GeneralError> cell_shader(const config::PixelCensorEffectConfig& config,
                                         const ShaderEffect<effects::CellUniforms>& effect, const Shader& image_shader,
                                         float scale, float cell_scale) {
  const effects::CellUniforms u =
      pixel_uniforms(config, scale, cell_scale, config.type == config::PixelCensorEffectType::Hexagon);
  const std::array<Shader, 1> children = {image_shader};
  auto shader = effect.make_shader(u, children);
  if (!shader) return std::unexpected(GeneralError("Failed to create shader"));
  return shader;
}

}  // namespace

Result<void, GeneralError> paint_pixel_cells(const Path& outline, Canvas& canvas, Paint& paint,
                                             const config::PixelCensorEffectConfig& config,
                                             const ShaderEffect<effects::CellUniforms>& effect,
                                             const Shader& image_shader, float scale, float cell_scale) {
  // The shader is made before the paint is touched, so on failure nothing is drawn. On success the
  // paint keeps the shader; the blend mode is the caller's to set beforehand.
  auto shader = cell_shader(config, effect, image_shader, scale, cell_scale);
  if (!shader) return std::unexpected(shader.error());
  paint.shader = *shader;
  canvas.draw_path(outline, paint);
  return {};
}

Result<void, GeneralError> paint_pixel_step(const config::PixelCensorEffectConfig& config, const EffectStep& step) {
  const bool halftone = config.type == config::PixelCensorEffectType::Halftone;
  if (step.inverse()) {
    // The reset drops what earlier drawing left in the shared paint, so Src must be set after it.
    // Src replaces the pixels instead of blending with them.
    step.paint.reset();
    step.paint.blend_mode = BlendMode::Src;
    if (halftone) {
      // A null outline with the frame rectangle as bounds stands for the whole frame.
      return paint_halftone(config, step.canvas, step.image, step.paint, nullptr, step.frame_rect(), step.scale);
    }
    auto image_shader = frame_shader(step.image);
    if (!image_shader) return std::unexpected(image_shader.error());
    auto shader = cell_shader(config, pixel_cell_effect(config), *image_shader, step.scale, step.scale);
    if (!shader) return std::unexpected(shader.error());
    step.paint.shader = *shader;
    step.canvas.draw_paint(step.paint);
    return {};
  }
  if (!step.outline) return {};
  // No reset here, unlike the inverse branch: the paint arrives prepared, and only its blend mode
  // and shader are replaced.
  step.paint.blend_mode = BlendMode::Src;
  if (halftone) {
    return paint_halftone(config, step.canvas, step.image, step.paint, step.outline, step.bounds, step.scale);
  }
  auto image_shader = frame_shader(step.image);
  if (!image_shader) return std::unexpected(image_shader.error());
  return paint_pixel_cells(*step.outline, step.canvas, step.paint, config, pixel_cell_effect(config), *image_shader,
                           step.scale, step.scale);
}

Result<void, GeneralError> paint_pixel_area_step(const config::PixelCensorEffectConfig& config, const EffectStep& step,
                                                 const CensorArea& area) {
  if (!step.outline) return {};
  // Halftone dots do not follow the detection size.
  if (config.type == config::PixelCensorEffectType::Halftone) return paint_pixel_step(config, step);
  auto image_shader = frame_shader(step.image);
  if (!image_shader) return std::unexpected(image_shader.error());
  const float cell_scale = pixel_area_cell_scale(area.members, static_cast<float>(step.image.width()),
                                                 static_cast<float>(step.image.height()), step.scale);
  step.paint.blend_mode = BlendMode::Src;
  // The grid follows the frame scale and the cells the detection, so larger detections get larger
  // cells between lines of the same width. `cell_scale` already includes `step.scale` and must not
  // be multiplied by it again.
  return paint_pixel_cells(*step.outline, step.canvas, step.paint, config, pixel_cell_effect(config), *image_shader,
                           step.scale, cell_scale);
}

}  // namespace tessaly::censoring
