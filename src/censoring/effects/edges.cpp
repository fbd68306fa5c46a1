// Sobel edge magnitude and its threshold.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/pixel_kernel.hpp"
#include "canvas/runtime_effect.hpp"
#include "canvas/scratch.hpp"
#include "censoring/effects/effect_rows.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/effects/shading.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

float sobel_magnitude(const ChildSampler& image, float x, float y) {
  float l[3][3];
  for (int j = -1; j <= 1; ++j) {
    for (int i = -1; i <= 1; ++i)
      l[j + 1][i + 1] = luminance(image(x + static_cast<float>(i), y + static_cast<float>(j)));
  }
  const float gx = -l[0][0] + l[0][2] - 2.0f * l[1][0] + 2.0f * l[1][2] - l[2][0] + l[2][2];
  const float gy = -l[0][0] - 2.0f * l[0][1] - l[0][2] + l[2][0] + 2.0f * l[2][1] + l[2][2];
  return std::sqrt(gx * gx + gy * gy);
}

// The Sobel-based effects: the magnitude from the luminance of the nine neighbours. Over a whole
// region with a plain translation, the luminance of each picture pixel is worked out once and shared by
// the nine outputs that read it.
template <class Out>
class EdgeKernel final : public ShaderKernel {
 public:
  EdgeKernel(ChildSampler img, Out out, std::optional<Point> picture_offset)
      : img_(std::move(img)), out_(out), offset_(picture_offset) {}

  void shade(const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride) const override {
    if (!device_to_local.is_translate() || !offset_) {
      shade_rows([this](float x, float y) { return out_(sobel_magnitude(img_, x, y), img_(x, y)); }, device_to_local,
                 region, out, stride);
      return;
    }
    // Local point of pixel (x, y): (x + 0.5 + tx, y + 0.5 + ty); its picture pixel and those of its
    // neighbours lie at whole steps from floor() of it.
    const float tx = device_to_local.tx, ty = device_to_local.ty;
    auto base = [](float v) { return static_cast<std::int32_t>(ffloor(v)); };
    const std::int32_t bx0 = base(static_cast<float>(region.left) + 0.5f + tx) - 1;
    const std::int32_t by0 = base(static_cast<float>(region.top) + 0.5f + ty) - 1;
    const std::int32_t w = region.width() + 2, h = region.height() + 2;
    // Every row of both is written before the edges read them.
    ScratchBuffer<float> lum(static_cast<std::size_t>(w) * static_cast<std::size_t>(h),
                             ScratchBuffer<float>::ForOverwrite{});
    ScratchBuffer<float> alpha(lum.size(), ScratchBuffer<float>::ForOverwrite{});
    const ChildView view = img_.view();
    run_in_bands(0, h, {.per_row = w * kBlendPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t j = top; j < bottom; ++j) {
                     const std::size_t at = static_cast<std::size_t>(j) * static_cast<std::size_t>(w);
                     luminance_row(view, static_cast<float>(bx0), static_cast<float>(by0 + j), w, lum.data() + at,
                                   alpha.data() + at);
                   }
                 });
    const EdgeOut how = out_.how();
    run_in_bands(0, region.height(), {.per_row = region.width() * kBlendPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t j = top; j < bottom; ++j) {
                     const float* up = lum.data() + static_cast<std::size_t>(j) * w;
                     const float* a = alpha.data() + static_cast<std::size_t>(j + 1) * w;
                     edge_row(how, up, up + w, up + 2 * w, a + 1, region.width(),
                              out + static_cast<std::size_t>(j) * stride);
                   }
                 });
  }

 private:
  ChildSampler img_;
  Out out_;
  std::optional<Point> offset_;
};

struct SobelOut {
  bool inverted;
  EdgeOut how() const { return {false, inverted, 0}; }
  Float4 from(float m, float alpha) const {
    const float v = inverted ? 1.0f - m : m;
    return {v, v, v, alpha};
  }
  Float4 operator()(float m, Float4 c) const { return from(m, c.a); }
};

struct ThresholdOut {
  float threshold;
  EdgeOut how() const { return {true, false, threshold}; }
  Float4 from(float m, float) const { return m < threshold ? Float4{1, 1, 1, 1} : Float4{0, 0, 0, 1}; }
  Float4 operator()(float m, Float4 c) const { return from(m, c.a); }
};

// The shared luminance only holds when the picture sits at whole-pixel offsets.
std::optional<Point> whole_pixel_offset(const ImageShader& child) {
  const Matrix& m = child.local_matrix;
  if (!m.is_translate() || m.tx != ffloor(m.tx) || m.ty != ffloor(m.ty)) return std::nullopt;
  return Point{m.tx, m.ty};
}

Shader make_sobel(std::span<const std::byte> u, const ImageShader& child) {
  return Shader::kernel(std::make_shared<EdgeKernel<SobelOut>>(ChildSampler(child), SobelOut{uniform_int(u, 0) == 1},
                                                               whole_pixel_offset(child)));
}

Shader make_edge_threshold(std::span<const std::byte> u, const ImageShader& child) {
  return Shader::kernel(std::make_shared<EdgeKernel<ThresholdOut>>(
      ChildSampler(child), ThresholdOut{uniform_float(u, 0)}, whole_pixel_offset(child)));
}

}  // namespace

std::vector<IntPoint> threshold_edge_points(const Pixel* pixels, std::int32_t width, std::int32_t height,
                                            float threshold) {
  if (width <= 0 || height <= 0) return {};
  // The kernel's own rows: the luminance of columns -1 .. width, then the magnitude against the threshold.
  const ChildView view{pixels, width, height, TileMode::Clamp, TileMode::Clamp, Matrix(), true};
  const EdgeOut how = ThresholdOut{threshold}.how();
  const auto span = static_cast<std::size_t>(width) + 2;
  // A band works out the luminance of the row above and below it too.
  const Bands bands =
      cut_bands(0, height, {.per_row = width * kShadePixel, .per_band = 2 * width * kShadePixel, .rows_together = 1});
  std::vector<std::vector<IntPoint>> found(static_cast<std::size_t>(bands.count()));
  run_bands(bands, [&](std::int32_t b, std::int32_t top, std::int32_t bottom) {
    // Three rows of luminance and alpha in turn; every element is written before it is read.
    ScratchBuffer<float> lum(3 * span, ScratchBuffer<float>::ForOverwrite{});
    ScratchBuffer<float> alpha(3 * span, ScratchBuffer<float>::ForOverwrite{});
    ScratchBuffer<Pixel> marks(static_cast<std::size_t>(width), ScratchBuffer<Pixel>::ForOverwrite{});
    const auto slot = [&](std::int32_t y) { return static_cast<std::size_t>((y + 3) % 3) * span; };
    const auto row_of = [&](std::int32_t y) { return lum.data() + slot(y); };
    const auto luminance_of = [&](std::int32_t y) {
      luminance_row(view, -1.0f, static_cast<float>(y), width + 2, row_of(y), alpha.data() + slot(y));
    };
    luminance_of(top - 1);
    luminance_of(top);
    std::vector<IntPoint>& out = found[static_cast<std::size_t>(b)];
    for (std::int32_t y = top; y < bottom; ++y) {
      luminance_of(y + 1);
      edge_row(how, row_of(y - 1), row_of(y), row_of(y + 1), alpha.data() + slot(y) + 1, width, marks.data());
      // Edges are black, the rest white: four white marks side by side are all ones, passed over at once.
      std::int32_t x = 0;
      for (; x + 4 <= width; x += 4) {
        std::uint64_t pair[2];
        std::memcpy(pair, marks.data() + x, sizeof pair);
        if ((pair[0] & pair[1]) == ~std::uint64_t{0}) continue;
        for (std::int32_t k = x; k < x + 4; ++k) {
          if (canvas::pixel_r(marks[static_cast<std::size_t>(k)]) == 0) out.push_back({k, y});
        }
      }
      for (; x < width; ++x) {
        if (canvas::pixel_r(marks[static_cast<std::size_t>(x)]) == 0) out.push_back({x, y});
      }
    }
  });
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<IntPoint> points;
  points.reserve(total);
  for (const auto& f : found) points.insert(points.end(), f.begin(), f.end());
  return points;
}

const RuntimeEffect& sobel_effect() {
  static const RuntimeEffect effect(
      {"sobel_effect", RuntimeEffectKind::Shader, "img", {{"inverted_color", UniformType::Int}}, make_sobel, nullptr});
  return effect;
}

const RuntimeEffect& edge_threshold_effect() {
  static const RuntimeEffect effect({"edge_threshold_effect",
                                     RuntimeEffectKind::Shader,
                                     "img",
                                     {{"threshold", UniformType::Float}},
                                     make_edge_threshold,
                                     nullptr});
  return effect;
}

}  // namespace tessaly::censoring::effects
