#include "canvas/shader.hpp"

#include <cmath>

namespace tessaly::canvas {
namespace {

std::optional<std::vector<float>> gradient_positions(std::span<const Color4f> colors, std::span<const float> positions) {
  if (colors.empty()) return std::nullopt;
  std::vector<float> out;
  if (positions.empty()) {
    const std::size_t n = colors.size();
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(n == 1 ? 0.0f : static_cast<float>(i) / static_cast<float>(n - 1));
    }
    return out;
  }
  if (positions.size() != colors.size()) return std::nullopt;
  float previous = 0;
  for (float p : positions) {
    if (!std::isfinite(p)) return std::nullopt;
    // Positions are kept inside 0..1 and never go back.
    previous = std::max(previous, std::clamp(p, 0.0f, 1.0f));
    out.push_back(previous);
  }
  return out;
}

}  // namespace

std::optional<Shader> Shader::linear_gradient(Point p0, Point p1, std::span<const Color4f> colors,
                                              std::span<const float> positions, TileMode tile) {
  auto pos = gradient_positions(colors, positions);
  if (!pos || !std::isfinite(p0.x) || !std::isfinite(p0.y) || !std::isfinite(p1.x) || !std::isfinite(p1.y)) {
    return std::nullopt;
  }
  GradientShader g;
  g.kind = GradientShader::Kind::Linear;
  g.p0 = p0;
  g.p1 = p1;
  g.colors.assign(colors.begin(), colors.end());
  g.positions = std::move(*pos);
  g.tile = tile;
  return Shader(std::make_shared<const Variant>(std::move(g)));
}

std::optional<Shader> Shader::radial_gradient(Point center, float radius, std::span<const Color4f> colors,
                                              std::span<const float> positions, TileMode tile) {
  auto pos = gradient_positions(colors, positions);
  if (!pos || !(radius >= 0) || !std::isfinite(radius) || !std::isfinite(center.x) || !std::isfinite(center.y)) {
    return std::nullopt;
  }
  GradientShader g;
  g.kind = GradientShader::Kind::Radial;
  g.p0 = center;
  g.radius = radius;
  g.colors.assign(colors.begin(), colors.end());
  g.positions = std::move(*pos);
  g.tile = tile;
  return Shader(std::make_shared<const Variant>(std::move(g)));
}

std::optional<Shader> Shader::image(const Image& image, TileMode tile_x, TileMode tile_y, FilterMode filter,
                                    const Matrix& local_matrix) {
  if (image.is_empty() || !local_matrix.invert()) return std::nullopt;
  return Shader(std::make_shared<const Variant>(ImageShader{image, tile_x, tile_y, filter, local_matrix}));
}

Shader Shader::kernel(std::shared_ptr<const ShaderKernel> kernel) {
  return Shader(std::make_shared<const Variant>(std::move(kernel)));
}

}  // namespace tessaly::canvas
