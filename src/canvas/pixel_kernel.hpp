#pragma once

// The mechanism of pixel kernels: reading a child picture at pixel centres and shading a region row by
// row in parallel. The effects themselves live with the renderer; they build shaders from these parts.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/sampling.hpp"
#include "canvas/shader.hpp"

namespace tessaly::canvas {

// floor() without a library call: the baseline instruction set has no rounding instruction, and these
// kernels floor several times per pixel. Exact for every float; huge values and NaN take the slow road.
inline float ffloor(float v) {
  if (!(std::fabs(v) < 2147483520.0f)) return std::floor(v);
  const auto i = static_cast<std::int32_t>(v);
  return static_cast<float>(i - (v < static_cast<float>(i) ? 1 : 0));
}

// What the row kernels need of a child picture: plain data, read by every thread.
struct ChildView {
  const Pixel* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  TileMode tile_x = TileMode::Clamp;
  TileMode tile_y = TileMode::Clamp;
  Matrix to_picture;
  bool identity = true;
};

// Reads the child picture at the pixel that holds a point.
class ChildSampler {
 public:
  explicit ChildSampler(const ImageShader& shader)
      : image_(shader.image),
        pixels_(image_.pixels().data()),
        width_(image_.width()),
        height_(image_.height()),
        tile_x_(shader.tile_x),
        tile_y_(shader.tile_y),
        to_picture_(*shader.local_matrix.invert()),
        identity_(shader.local_matrix.is_identity()) {}

  [[gnu::always_inline]] Float4 operator()(float x, float y) const {
    if (!identity_) {
      const Point p = to_picture_.map({x, y});
      x = p.x;
      y = p.y;
    }
    const std::int32_t ix = index(x, width_, tile_x_);
    const std::int32_t iy = index(y, height_, tile_y_);
    if (ix < 0 || iy < 0) return {};
    return pixel_to_float4(pixels_[static_cast<std::size_t>(iy) * static_cast<std::size_t>(width_) + ix]);
  }

  // Valid while this sampler lives.
  ChildView view() const { return {pixels_, width_, height_, tile_x_, tile_y_, to_picture_, identity_}; }

 private:
  [[gnu::always_inline]] static std::int32_t index(float v, std::int32_t n, TileMode tile) {
    // Keeps NaN and huge values inside the integer range (a NaN lands on the low side).
    float f = ffloor(v);
    f = f > -1.0e9f ? f : -1.0e9f;
    f = f < 1.0e9f ? f : 1.0e9f;
    std::int32_t i = static_cast<std::int32_t>(f);
    if (i >= 0 && i < n) return i;
    switch (tile) {
      case TileMode::Clamp:
        return std::clamp(i, 0, n - 1);
      case TileMode::Repeat: {
        i %= n;
        return i < 0 ? i + n : i;
      }
      case TileMode::Mirror: {
        const std::int32_t period = 2 * n;
        i %= period;
        if (i < 0) i += period;
        return i < n ? i : period - 1 - i;
      }
      case TileMode::Decal:
        return -1;
    }
    return -1;
  }

  Image image_;  // keeps the pixels alive
  const Pixel* pixels_;
  std::int32_t width_;
  std::int32_t height_;
  TileMode tile_x_;
  TileMode tile_y_;
  Matrix to_picture_;
  bool identity_;
};

// Runs a per-point function over a region in bands of rows on the pool. `Fn` may keep a cache (of a row of
// cells `rows_together` rows high), so each band gets its own copy.
template <class Fn>
void shade_rows(const Fn& fn, const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride,
                std::int32_t rows_together = 1) {
  run_in_bands(region.top, region.bottom,
               {.per_row = region.width() * kShadePixel, .per_band = 0, .rows_together = rows_together},
               [&](std::int32_t top, std::int32_t bottom) {
                 Fn local = fn;
                 for (std::int32_t y = top; y < bottom; ++y) {
                   Pixel* row = out + static_cast<std::size_t>(y - region.top) * stride;
                   const float py = static_cast<float>(y) + 0.5f;
                   for (std::int32_t x = region.left; x < region.right; ++x) {
                     const Point p = device_to_local.map({static_cast<float>(x) + 0.5f, py});
                     if constexpr (requires { local.pixel(p.x, p.y); }) {
                       row[x - region.left] = local.pixel(p.x, p.y);
                     } else {
                       row[x - region.left] = float4_to_pixel(local(p.x, p.y));
                     }
                   }
                 }
               });
}

template <class Fn>
class FnKernel final : public ShaderKernel {
 public:
  FnKernel(Fn fn, std::int32_t rows_together) : fn_(std::move(fn)), rows_together_(rows_together) {}
  void shade(const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride) const override {
    shade_rows(fn_, device_to_local, region, out, stride, rows_together_);
  }

 private:
  Fn fn_;
  std::int32_t rows_together_;
};

// `rows_together`: rows that share what `fn` caches (a row of cells), kept in one band so that it pays off.
template <class Fn>
Shader kernel_shader(Fn fn, std::int32_t rows_together = 1) {
  return Shader::kernel(std::make_shared<FnKernel<Fn>>(std::move(fn), rows_together));
}

}  // namespace tessaly::canvas
