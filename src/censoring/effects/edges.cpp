// Sobel edge magnitude and its threshold.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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

Shader make_sobel(const SobelUniforms& u, const ImageShader& child) {
  return Shader::kernel(std::make_shared<EdgeKernel<SobelOut>>(ChildSampler(child), SobelOut{u.inverted_color},
                                                               whole_pixel_offset(child)));
}

Shader make_edge_threshold(const EdgeThresholdUniforms& u, const ImageShader& child) {
  return Shader::kernel(std::make_shared<EdgeKernel<ThresholdOut>>(ChildSampler(child), ThresholdOut{u.threshold},
                                                                   whole_pixel_offset(child)));
}

// Runs `row(b, y, marks)` for each row y of `part` (within a `width × height` picture, row y at `pixels` +
// y × `stride`, clamped at its sides) in band b of `bands`, `marks` the row's pixels of `part` as
// edge_threshold_effect shades them: black on an edge, white elsewhere.
template <class Row>
void threshold_edge_rows(const Pixel* pixels, std::size_t stride, std::int32_t width, std::int32_t height,
                         float threshold, const IRect& part, const Bands& bands, Row&& row) {
  // The kernel's own rows: the luminance of the part's columns and one either side, then the magnitude
  // against the threshold.
  const EdgeOut how = ThresholdOut{threshold}.how();
  const std::int32_t columns = part.width();
  const auto span = static_cast<std::size_t>(columns) + 2;
  run_bands(bands, [&](std::int32_t b, std::int32_t top, std::int32_t bottom) {
    // Three rows of luminance and alpha in turn; every element is written before it is read.
    ScratchBuffer<float> lum(3 * span, ScratchBuffer<float>::ForOverwrite{});
    ScratchBuffer<float> alpha(3 * span, ScratchBuffer<float>::ForOverwrite{});
    ScratchBuffer<Pixel> marks(static_cast<std::size_t>(columns), ScratchBuffer<Pixel>::ForOverwrite{});
    const auto slot = [&](std::int32_t y) { return static_cast<std::size_t>((y + 3) % 3) * span; };
    const auto row_of = [&](std::int32_t y) { return lum.data() + slot(y); };
    const auto luminance_of = [&](std::int32_t y) {
      // The picture's row, clamped at its top and bottom; the columns clamp at its sides.
      const std::int32_t in = std::clamp(y, 0, height - 1);
      const ChildView view{
          pixels + static_cast<std::size_t>(in) * stride, width, 1, TileMode::Clamp, TileMode::Clamp, Matrix(), true};
      luminance_row(view, static_cast<float>(part.left - 1), 0.0f, columns + 2, row_of(y), alpha.data() + slot(y));
    };
    // A band works out the luminance of the row above and below it too.
    luminance_of(top - 1);
    luminance_of(top);
    for (std::int32_t y = top; y < bottom; ++y) {
      luminance_of(y + 1);
      edge_row(how, row_of(y - 1), row_of(y), row_of(y + 1), alpha.data() + slot(y) + 1, columns, marks.data());
      row(b, y, std::span<const Pixel>(marks.data(), static_cast<std::size_t>(columns)));
    }
  });
}

// A row's marks as bytes: one on an edge (black), none elsewhere.
void mark_bytes(std::span<const Pixel> row, std::uint8_t* out) {
  for (std::size_t x = 0; x < row.size(); ++x) out[x] = canvas::pixel_r(row[x]) == 0 ? 1 : 0;
}

// The points found by each band, one band after another.
std::vector<IntPoint> joined(const std::vector<std::vector<IntPoint>>& found) {
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<IntPoint> points;
  points.reserve(total);
  for (const auto& f : found) points.insert(points.end(), f.begin(), f.end());
  return points;
}

Bands edge_bands(const IRect& part) {
  return cut_bands(
      part.top, part.bottom,
      {.per_row = part.width() * kShadePixel, .per_band = 2 * part.width() * kShadePixel, .rows_together = 1});
}

// threshold_edge_points, each pixel's mark also written into `marks` (when given), a byte each (one on an
// edge, none elsewhere), row y at `marks` + y × `stride`.
std::vector<IntPoint> edge_points_marked(const Pixel* pixels, std::size_t pixel_stride, std::int32_t width,
                                         std::int32_t height, float threshold, std::uint8_t* marks,
                                         std::size_t stride) {
  if (width <= 0 || height <= 0) return {};
  const IRect whole{0, 0, width, height};
  const Bands bands = edge_bands(whole);
  std::vector<std::vector<IntPoint>> found(static_cast<std::size_t>(bands.count()));
  threshold_edge_rows(pixels, pixel_stride, width, height, threshold, whole, bands,
                      [&](std::int32_t b, std::int32_t y, std::span<const Pixel> row) {
                        std::vector<IntPoint>& out = found[static_cast<std::size_t>(b)];
                        if (marks) mark_bytes(row, marks + static_cast<std::size_t>(y) * stride);
                        // Edges are black, the rest white: four white marks side by side are all ones, passed
                        // over at once.
                        std::int32_t x = 0;
                        for (; x + 4 <= width; x += 4) {
                          std::uint64_t pair[2];
                          std::memcpy(pair, row.data() + x, sizeof pair);
                          if ((pair[0] & pair[1]) == ~std::uint64_t{0}) continue;
                          for (std::int32_t k = x; k < x + 4; ++k) {
                            if (canvas::pixel_r(row[static_cast<std::size_t>(k)]) == 0) out.push_back({k, y});
                          }
                        }
                        for (; x < width; ++x) {
                          if (canvas::pixel_r(row[static_cast<std::size_t>(x)]) == 0) out.push_back({x, y});
                        }
                      });
  return joined(found);
}

// The marks alone of the pixels of `part` (within the picture), row y of `part` at `marks` +
// (y - part.top) × `stride`.
void edge_marks(const Pixel* pixels, std::size_t pixel_stride, std::int32_t width, std::int32_t height, float threshold,
                const IRect& part, std::uint8_t* marks, std::size_t stride) {
  if (part.is_empty()) return;
  threshold_edge_rows(pixels, pixel_stride, width, height, threshold, part, edge_bands(part),
                      [&](std::int32_t, std::int32_t y, std::span<const Pixel> row) {
                        mark_bytes(row, marks + static_cast<std::size_t>(y - part.top) * stride);
                      });
}

}  // namespace

std::vector<IntPoint> threshold_edge_points(const Pixel* pixels, std::int32_t width, std::int32_t height,
                                            float threshold) {
  return edge_points_marked(pixels, static_cast<std::size_t>(width), width, height, threshold, nullptr, 0);
}

std::vector<IntPoint> RegionEdges::points(const Pixel* blurred, std::size_t blurred_stride, const IRect& region,
                                          const IRect& taken, float threshold, std::int32_t picture_width,
                                          std::int32_t picture_height) {
  const std::int32_t w = region.width(), h = region.height();
  if (w <= 0 || h <= 0 || blurred == nullptr || region.intersect({0, 0, picture_width, picture_height}) != region) {
    return {};
  }
  IRect kept;
  if (threshold == threshold_ && picture_width == width_ && picture_height == height_ && !taken.is_empty()) {
    kept = taken.outset(-1).intersect(region).value_or(IRect{});
  } else if (picture_width != width_ || picture_height != height_) {
    width_ = picture_width;
    height_ = picture_height;
    marks_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
  }
  // None are kept until these are all marked.
  threshold_ = std::numeric_limits<float>::quiet_NaN();
  // Under a picture that changes (the blur took nothing of the last one) marks are not kept: the next
  // region would not take them either.
  if (kept.is_empty() && taken.is_empty())
    return edge_points_marked(blurred, blurred_stride, w, h, threshold, nullptr, 0);
  const auto stride = static_cast<std::size_t>(width_);
  const auto mark_at = [&](std::int32_t x, std::int32_t y) {
    return marks_.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x);
  };
  if (kept.is_empty()) {
    std::vector<IntPoint> all =
        edge_points_marked(blurred, blurred_stride, w, h, threshold, mark_at(region.left, region.top), stride);
    threshold_ = threshold;
    return all;
  }
  const auto mark = [&](const IRect& part) {
    if (part.is_empty()) return;
    edge_marks(
        blurred, blurred_stride, w, h, threshold,
        IRect{part.left - region.left, part.top - region.top, part.right - region.left, part.bottom - region.top},
        mark_at(part.left, part.top), stride);
  };
  const std::array<IRect, 4> parts = region.around(kept);
  run_parts(parts.size(), [&](std::size_t k) { mark(parts[k]); });
  // The marked pixels in row order, bands of rows at once.
  const Bands bands =
      cut_bands(region.top, region.bottom, {.per_row = w * kScanPixel, .per_band = 0, .rows_together = 1});
  std::vector<std::vector<IntPoint>> found(static_cast<std::size_t>(bands.count()));
  run_bands(bands, [&](std::int32_t b, std::int32_t top, std::int32_t bottom) {
    std::vector<IntPoint>& out = found[static_cast<std::size_t>(b)];
    for (std::int32_t y = top; y < bottom; ++y) {
      const std::uint8_t* row = mark_at(region.left, y);
      std::int32_t x = 0;
      // Eight unmarked pixels side by side are passed over at once.
      for (; x + 8 <= w; x += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, row + x, sizeof eight);
        if (eight == 0) continue;
        for (std::int32_t k = x; k < x + 8; ++k) {
          if (row[k] != 0) out.push_back({k, y - region.top});
        }
      }
      for (; x < w; ++x) {
        if (row[x] != 0) out.push_back({x, y - region.top});
      }
    }
  });
  threshold_ = threshold;
  return joined(found);
}

const ShaderEffect<SobelUniforms>& sobel_effect() {
  static const ShaderEffect<SobelUniforms> effect("sobel_effect", "img", make_sobel);
  return effect;
}

const ShaderEffect<EdgeThresholdUniforms>& edge_threshold_effect() {
  static const ShaderEffect<EdgeThresholdUniforms> effect("edge_threshold_effect", "img", make_edge_threshold);
  return effect;
}

}  // namespace tessaly::censoring::effects
