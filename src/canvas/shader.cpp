/*
 * Checks what a paint's gradient or picture is made of and freezes it into shared immutable data.
 * Both gradient makers first have the colours and positions put in order, then check their own
 * geometry, so an error in the stops is reported before one in the points. After a maker succeeds,
 * positions match colours one to one, and a picture shader has pixels and an invertible matrix.
 */
#include "canvas/shader.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tessaly::canvas {
namespace {

Result<std::vector<float>, GeneralError> gradient_positions(std::span<const Color4f> colors,
                                                            std::span<const float> positions) {
  if (colors.empty()) return std::unexpected(GeneralError("A gradient needs at least one colour"));
  std::vector<float> out;
  if (positions.empty()) {
    const std::size_t n = colors.size();
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(n == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(n - 1));
    }
    return out;
  }
  if (positions.size() != colors.size()) {
    return std::unexpected(
        GeneralError(fmt::format("A gradient has {} positions for {} colours", positions.size(), colors.size())));
  }
  // Given 0.2, 0.1 and 1.5, the loop yields 0.2, 0.2 and 1; NaN and infinities are refused instead
  // of clamped.
  float previous = 0;
  for (float p : positions) {
    if (!std::isfinite(p)) return std::unexpected(GeneralError(fmt::format("A gradient position is {}", p)));
    // Positions are kept inside 0..1 and never go back.
    previous = std::max(previous, std::clamp(p, 0.0f, 1.0f));
    out.push_back(previous);
  }
  return out;
}

// A gradient's colours, their positions and its tile mode; the kind and geometry are the caller's.
Result<GradientShader, GeneralError> gradient_stops(std::span<const Color4f> colors, std::span<const float> positions,
                                                    TileMode tile) {
  auto pos = gradient_positions(colors, positions);
  if (!pos) return std::unexpected(std::move(pos.error()));
  GradientShader g;
  g.colors.assign(colors.begin(), colors.end());
  g.positions = std::move(*pos);
  g.tile = tile;
  return g;
}

}  // namespace

Result<Shader, GeneralError> Shader::linear_gradient(Point p0, Point p1, std::span<const Color4f> colors,
                                                     std::span<const float> positions, TileMode tile) {
  auto g = gradient_stops(colors, positions, tile);
  if (!g) return std::unexpected(std::move(g.error()));
  // Coinciding points pass: only finite coordinates are asked for here.
  if (!std::isfinite(p0.x) || !std::isfinite(p0.y) || !std::isfinite(p1.x) || !std::isfinite(p1.y)) {
    return std::unexpected(GeneralError(
        fmt::format("A linear gradient runs from ({}, {}) to ({}, {}), not finite", p0.x, p0.y, p1.x, p1.y)));
  }
  g->kind = GradientShader::Kind::Linear;
  g->p0 = p0;
  g->p1 = p1;
  return Shader(std::make_shared<const Variant>(std::move(*g)));
}

Result<Shader, GeneralError> Shader::radial_gradient(Point center, float radius, std::span<const Color4f> colors,
                                                     std::span<const float> positions, TileMode tile) {
  auto g = gradient_stops(colors, positions, tile);
  if (!g) return std::unexpected(std::move(g.error()));
  // Written as a negated comparison so that NaN fails too; a radius of 0 is accepted.
  if (!(radius >= 0) || !std::isfinite(radius) || !std::isfinite(center.x) || !std::isfinite(center.y)) {
    return std::unexpected(
        GeneralError(fmt::format("A radial gradient has centre ({}, {}) and radius {}", center.x, center.y, radius)));
  }
  g->kind = GradientShader::Kind::Radial;
  g->p0 = center;
  g->radius = radius;
  return Shader(std::make_shared<const Variant>(std::move(*g)));
}

Result<Shader, GeneralError> Shader::image(const Image& image, TileMode tile_x, TileMode tile_y, FilterMode filter,
                                           const Matrix& local_matrix) {
  if (image.is_empty()) return std::unexpected(GeneralError("A picture shader's picture is empty"));
  // The inverse is only a test here; the shader keeps the forward matrix.
  if (!local_matrix.invert()) {
    return std::unexpected(GeneralError("A picture shader's matrix cannot be inverted"));
  }
  return Shader(std::make_shared<const Variant>(ImageShader{image, tile_x, tile_y, filter, local_matrix}));
}

// A null `src` stands for a row of `color`. Each destination pixel is read before its output is
// written, and no other pixel is looked at, which is what lets `out` be `dst`.
void BlenderKernel::blend_row(const Pixel* src, Float4 color, const Pixel* dst, Pixel* out, std::size_t n) const {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = float4_to_pixel(blend(src ? pixel_to_float4(src[i]) : color, pixel_to_float4(dst[i])));
  }
}

Shader Shader::kernel(std::shared_ptr<const ShaderKernel> kernel) {
  return Shader(std::make_shared<const Variant>(std::move(kernel)));
}

}  // namespace tessaly::canvas
