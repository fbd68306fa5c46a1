#include "canvas/runtime_effect.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "canvas/scratch.hpp"

namespace tessaly::canvas {
namespace {

// ---- Uniform reading ----------------------------------------------------------------------------------

std::uint32_t word_at(std::span<const std::byte> block, std::size_t offset) {
  return static_cast<std::uint32_t>(block[offset]) | (static_cast<std::uint32_t>(block[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(block[offset + 2]) << 16) | (static_cast<std::uint32_t>(block[offset + 3]) << 24);
}
float float_at(std::span<const std::byte> block, std::size_t offset) { return std::bit_cast<float>(word_at(block, offset)); }
std::int32_t int_at(std::span<const std::byte> block, std::size_t offset) {
  return std::bit_cast<std::int32_t>(word_at(block, offset));
}
Float4 half4_at(std::span<const std::byte> block, std::size_t offset) {
  return {float_at(block, offset), float_at(block, offset + 4), float_at(block, offset + 8), float_at(block, offset + 12)};
}

// ---- Shading helpers (the arithmetic of the effects' shading language) ----------------------------------

// floor() without a library call: the baseline instruction set has no rounding instruction, and these
// kernels floor several times per pixel. Exact for every float; huge values and NaN take the slow road.
inline float ffloor(float v) {
  if (!(std::fabs(v) < 2147483520.0f)) return std::floor(v);
  const auto i = static_cast<std::int32_t>(v);
  return static_cast<float>(i - (v < static_cast<float>(i) ? 1 : 0));
}

float fract(float x) { return x - ffloor(x); }
// min and max as GPUs do them: a NaN operand gives the other one.
float clamp01(float x) {
  x = x > 0.0f ? x : 0.0f;
  return x < 1.0f ? x : 1.0f;
}
// max and min that pass over a NaN operand, inline.
float max_num(float a, float b) { return (a > b || b != b) ? a : b; }
float min_num(float a, float b) { return (a < b || b != b) ? a : b; }
float luminance(Float4 c) { return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b; }
Float4 mix(Float4 a, Float4 b, float t) { return a * (1.0f - t) + b * t; }

constexpr float kPi = 3.1415926535897932384626433832795f;
constexpr float kSqrt3 = 1.7320508075688772f;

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

 private:
  [[gnu::always_inline]] static std::int32_t index(float v, std::int32_t n, TileMode tile) {
    // Keeps NaN and huge values inside the integer range (a NaN lands on the low side).
    float f = ffloor(v);
    f = f > -1.0e9f ? f : -1.0e9f;
    f = f < 1.0e9f ? f : 1.0e9f;
    std::int32_t i = static_cast<std::int32_t>(f);
    if (i >= 0 && i < n) return i;
    switch (tile) {
      case TileMode::Clamp: return std::clamp(i, 0, n - 1);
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
      case TileMode::Decal: return -1;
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

// Runs a per-point function over a region in parallel rows. `Fn` may keep a cache per row, so each
// row gets its own copy.
template <class Fn>
void shade_rows(const Fn& fn, const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride,
                std::int32_t grain = 4) {
  tbb::parallel_for(tbb::blocked_range<std::int32_t>(region.top, region.bottom, std::max(grain, 1)),
                    [&](const tbb::blocked_range<std::int32_t>& rows) {
                      Fn local = fn;
                      for (std::int32_t y = rows.begin(); y < rows.end(); ++y) {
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
  FnKernel(Fn fn, std::int32_t grain) : fn_(std::move(fn)), grain_(grain) {}
  void shade(const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride) const override {
    shade_rows(fn_, device_to_local, region, out, stride, grain_);
  }

 private:
  Fn fn_;
  std::int32_t grain_;
};

// `grain`: rows one task shades together, so that caches of whole bands of cells pay off.
template <class Fn>
std::optional<Shader> kernel_shader(Fn fn, std::int32_t grain = 4) {
  return Shader::kernel(std::make_shared<FnKernel<Fn>>(std::move(fn), grain));
}

// The results of one band of cells (a row of mosaic cells, of noise blocks), each worked out once.
// Cells are keyed by their whole-number index along the band.
class BandCache {
 public:
  template <class Make>
  Pixel get(float band, float cell, Make&& make) {
    if (!(band == band_)) {
      band_ = band;
      have_.clear();
      values_.clear();
      base_ = cell;
    }
    const float offset = cell - base_;
    // Outside what a left-to-right band holds (or not a number): no caching.
    if (!(offset >= 0 && offset < 65536)) return make();
    const auto i = static_cast<std::size_t>(offset);
    if (i >= have_.size()) {
      have_.resize(i + 1, 0);
      values_.resize(i + 1);
    }
    if (!have_[i]) {
      values_[i] = make();
      have_[i] = 1;
    }
    return values_[i];
  }

 private:
  float band_ = std::nanf("");
  float base_ = 0;
  std::vector<std::uint8_t> have_;
  std::vector<Pixel> values_;
};

// ---- Diffusion blur -----------------------------------------------------------------------------------

struct DiffusionBlur {
  ChildSampler image;
  float sigma;
  bool grayscale;

  static float random(float x, float y) { return fract(std::sin(x * 12.9898f + y * 78.233f) * 43758.5453123f); }

  Float4 operator()(float x, float y) const {
    const Float4 c0 = image(x, y);
    const float angle = random(x * c0.r, y * c0.b) * 6.28318530718f;
    const float radius = std::sqrt(random(x, y)) * sigma;
    Float4 c = image(x + std::cos(angle) * radius, y + std::sin(angle) * radius);
    if (grayscale) {
      const float l = luminance(c);
      c = {l, l, l, 1.0f};
    }
    return c;
  }
};

std::optional<Shader> make_diffusion_blur(std::span<const std::byte> u, const ImageShader& child) {
  return kernel_shader(DiffusionBlur{ChildSampler(child), float_at(u, 0), int_at(u, 4) == 1});
}

// ---- Noise ----------------------------------------------------------------------------------------------

struct Noise {
  ChildSampler image;
  float seed;
  float amount;
  bool monochromatic;

  float random(float x, float y) const {
    return fract(std::sin(x * (12.9898f + seed) + y * (78.233f + seed)) * 43758.5453123f);
  }
  float channel(float x, float y) const {
    const float v = random(x, y);
    if (v < 0.25f) return 0.0f;
    if (v > 0.75f) return 1.0f;
    return v;
  }

  // The result depends only on the 2 × 2 block, so the four pixels of a block share it.
  BandCache cache;

  Pixel pixel(float x, float y) {
    const float bx = ffloor(x / 2.0f) * 2.0f;
    const float by = ffloor(y / 2.0f) * 2.0f;
    return cache.get(by, bx / 2.0f, [&] { return float4_to_pixel(block(bx, by)); });
  }

  Float4 block(float bx, float by) const {
    const Float4 c = (image(bx, by) + image(bx + 1, by) + image(bx, by + 1) + image(bx + 1, by + 1)) * 0.25f;
    Float4 noise;
    if (monochromatic) {
      const float n = channel(bx + c.r, by + c.g);
      noise = {n, n, n, c.a};
    } else {
      noise = {channel(bx + c.r, by + c.g), channel(bx + c.g, by + c.b), channel(bx + c.b, by + c.r), c.a};
    }
    const float ux = fract(bx / c.b);
    const float uy = fract(by / c.r);
    const float t = clamp01(std::cos(2.0f * kPi * uy) * 0.2f * std::sqrt(-2.0f * std::log(1.0f - ux)) + amount);
    return mix(c, noise, t);
  }
};

std::optional<Shader> make_noise(std::span<const std::byte> u, const ImageShader& child) {
  return kernel_shader(Noise{ChildSampler(child), float_at(u, 0), float_at(u, 4), int_at(u, 8) == 1, {}}, 8);
}

// ---- Pixel cells --------------------------------------------------------------------------------------

struct CellUniforms {
  float pixel_size;
  float color_precision;
  float grid_width;
  Float4 grid_color;
  bool accurate_sampling;
  bool grayscale;

  static CellUniforms read(std::span<const std::byte> u) {
    return {float_at(u, 0), float_at(u, 4), float_at(u, 8), half4_at(u, 12), int_at(u, 28) == 1, int_at(u, 32) == 1};
  }

  // The colour of a cell centred on (px, py) whose sample area has side s.
  Float4 cell_color(const ChildSampler& image, float px, float py, float s) const {
    Float4 c;
    if (accurate_sampling) {
      const float step = max_num(1.0f, s / 10.0f);
      const float half = s / 2.0f;
      Float4 sum;
      for (int i = 0; i < 10; ++i) {
        const float dx = -half + static_cast<float>(i) * step;
        if (!(dx < half)) break;
        for (int j = 0; j < 10; ++j) {
          const float dy = -half + static_cast<float>(j) * step;
          if (!(dy < half)) break;
          sum += image(px + dx, py + dy);
        }
      }
      const float n = s / step;
      c = sum * (1.0f / (n * n));
    } else {
      c = image(px, py);
    }
    if (grayscale) {
      const float l = luminance(c);
      c = {l, l, l, c.a};
    }
    if (color_precision > 0) {
      auto round_to = [this](float v) { return ffloor(v / color_precision + 0.5f) * color_precision; };
      c = {round_to(c.r), round_to(c.g), round_to(c.b), c.a};
    }
    return c;
  }

  Float4 grid_over(Float4 under) const { return grid_color * grid_color.a + under * (1.0f - grid_color.a); }
};

struct MosaicPixel {
  ChildSampler image;
  CellUniforms u;
  // Every pixel of a cell shares the cell's colour: worked out once per band of cells.
  BandCache cache;

  Pixel pixel(float x, float y) {
    const float s = u.pixel_size;
    const float ox = ffloor(x / s) * s;
    const float oy = ffloor(y / s) * s;
    const float dx = x - ox;
    const float dy = y - oy;
    if (u.grid_width > 0 && (dx > s - u.grid_width || dy > s - u.grid_width)) {
      return float4_to_pixel(u.grid_over(image(x, y)));
    }
    return cache.get(oy, ox / s, [&] { return float4_to_pixel(u.cell_color(image, ox + s / 2.0f, oy + s / 2.0f, s)); });
  }
};

std::optional<Shader> make_mosaic(std::span<const std::byte> u, const ImageShader& child) {
  const CellUniforms cells = CellUniforms::read(u);
  // Tasks of whole cell rows let each cell be worked out about once.
  const float rows = std::ceil(cells.pixel_size);
  const std::int32_t grain = rows >= 4 && rows <= 256 ? static_cast<std::int32_t>(rows) : 4;
  return kernel_shader(MosaicPixel{ChildSampler(child), cells, {}}, grain);
}

struct HexagonPixel {
  ChildSampler image;
  CellUniforms u;
  // Recent hexagons' colours: a row of pixels crosses several rows of hexagons and comes back to them
  // on the next pixel row, so a small table keyed by the hexagon keeps each about once per task.
  struct Slot {
    float hx = std::nanf("");
    float hy = std::nanf("");
    Float4 color;
    Pixel pixel = 0;
  };
  std::array<Slot, 64> slots{};

  Point center(float hx, float hy) const {
    const float s = u.pixel_size;
    return {s * 3.0f / 2.0f * hx, s * (kSqrt3 / 2.0f * hx + kSqrt3 * hy)};
  }

  Pixel pixel(float x, float y) {
    const float s = u.pixel_size;
    const float q = (2.0f / 3.0f * x) / s;
    const float r = (kSqrt3 / 3.0f * y - 1.0f / 3.0f * x) / s;
    const float cx = q, cy = -q - r, cz = r;
    float rx = ffloor(cx + 0.5f), ry = ffloor(cy + 0.5f), rz = ffloor(cz + 0.5f);
    const float ddx = std::fabs(rx - cx), ddy = std::fabs(ry - cy), ddz = std::fabs(rz - cz);
    if (ddx > ddy && ddx > ddz) {
      rx = -ry - rz;
    } else if (ddy > ddz) {
      ry = -rx - rz;
    } else {
      rz = -rx - ry;
    }
    const float hx = rx, hy = rz;
    const Point c = center(hx, hy);
    const auto key = static_cast<std::uint32_t>(static_cast<std::int32_t>(hx) * 7 + static_cast<std::int32_t>(hy) * 31);
    Slot& slot = slots[key & 63];
    if (hx != slot.hx || hy != slot.hy) {
      slot.color = u.cell_color(image, c.x, c.y, ffloor(s * 2.0f + 0.5f));
      slot.pixel = float4_to_pixel(slot.color);
      slot.hx = hx;
      slot.hy = hy;
    }
    const Float4 cached = slot.color;
    const Pixel cached_pixel = slot.pixel;
    const float ax = std::fabs(x - c.x), ay = std::fabs(y - c.y);
    const float dist = std::fabs(max_num(kSqrt3 / 2.0f * ax + 0.5f * ay, ay) - s * kSqrt3 / 2.0f);
    if (u.grid_width > 0) {
      if (dist < u.grid_width / 2.0f) {
        const Float4 g = u.grid_over(image(x, y));
        return float4_to_pixel(mix(g, cached, max_num(0.0f, dist - (u.grid_width / 2.0f - 0.5f))));
      }
    } else if (dist < 0.5f) {
      // Anti-aliasing of the edge with the neighbour across it.
      const float angle = std::atan2(y - c.y, x - c.x) + kPi;
      float nx = 1, ny = 0;
      if (angle < kPi / 3.0f) {
        nx = -1, ny = 0;
      } else if (angle < 2.0f * kPi / 3.0f) {
        nx = 0, ny = -1;
      } else if (angle < kPi) {
        nx = 1, ny = -1;
      } else if (angle < 4.0f * kPi / 3.0f) {
        nx = 1, ny = 0;
      } else if (angle < 5.0f * kPi / 3.0f) {
        nx = 0, ny = 1;
      } else {
        nx = -1, ny = 1;
      }
      const Point n = center(hx + nx, hy + ny);
      return float4_to_pixel(mix(image(n.x, n.y), cached, min_num(1.0f, dist + 0.5f)));
    }
    return cached_pixel;
  }
};

std::optional<Shader> make_hexagon(std::span<const std::byte> u, const ImageShader& child) {
  return kernel_shader(HexagonPixel{ChildSampler(child), CellUniforms::read(u), {}}, 16);
}

// ---- Edges ----------------------------------------------------------------------------------------------

float sobel_magnitude(const ChildSampler& image, float x, float y) {
  float l[3][3];
  for (int j = -1; j <= 1; ++j) {
    for (int i = -1; i <= 1; ++i) l[j + 1][i + 1] = luminance(image(x + static_cast<float>(i), y + static_cast<float>(j)));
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
    std::vector<float> lum = Scratch<float>::take(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    std::vector<float> alpha = Scratch<float>::take(lum.size());
    ScratchGuard<float> lum_back(lum), alpha_back(alpha);
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, h, 8), [&](const tbb::blocked_range<std::int32_t>& rows) {
      for (std::int32_t j = rows.begin(); j < rows.end(); ++j) {
        for (std::int32_t i = 0; i < w; ++i) {
          const Float4 c = img_(static_cast<float>(bx0 + i), static_cast<float>(by0 + j));
          lum[static_cast<std::size_t>(j) * w + i] = luminance(c);
          alpha[static_cast<std::size_t>(j) * w + i] = c.a;
        }
      }
    });
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, region.height(), 8),
                      [&](const tbb::blocked_range<std::int32_t>& rows) {
                        for (std::int32_t j = rows.begin(); j < rows.end(); ++j) {
                          const float* up = lum.data() + static_cast<std::size_t>(j) * w;
                          const float* mid = up + w;
                          const float* down = mid + w;
                          const float* a = alpha.data() + static_cast<std::size_t>(j + 1) * w;
                          Pixel* row = out + static_cast<std::size_t>(j) * stride;
                          for (std::int32_t i = 1; i <= region.width(); ++i) {
                            const float gx = -up[i - 1] + up[i + 1] - 2.0f * mid[i - 1] + 2.0f * mid[i + 1] - down[i - 1] + down[i + 1];
                            const float gy = -up[i - 1] - 2.0f * up[i] - up[i + 1] + down[i - 1] + 2.0f * down[i] + down[i + 1];
                            row[i - 1] = float4_to_pixel(out_.from(std::sqrt(gx * gx + gy * gy), a[i]));
                          }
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
  Float4 from(float m, float alpha) const {
    const float v = inverted ? 1.0f - m : m;
    return {v, v, v, alpha};
  }
  Float4 operator()(float m, Float4 c) const { return from(m, c.a); }
};

struct ThresholdOut {
  float threshold;
  Float4 from(float m, float) const { return m < threshold ? Float4{1, 1, 1, 1} : Float4{0, 0, 0, 1}; }
  Float4 operator()(float m, Float4 c) const { return from(m, c.a); }
};

// The shared luminance only holds when the picture sits at whole-pixel offsets.
std::optional<Point> whole_pixel_offset(const ImageShader& child) {
  const Matrix& m = child.local_matrix;
  if (!m.is_translate() || m.tx != ffloor(m.tx) || m.ty != ffloor(m.ty)) return std::nullopt;
  return Point{m.tx, m.ty};
}

std::optional<Shader> make_sobel(std::span<const std::byte> u, const ImageShader& child) {
  return Shader::kernel(
      std::make_shared<EdgeKernel<SobelOut>>(ChildSampler(child), SobelOut{int_at(u, 0) == 1}, whole_pixel_offset(child)));
}

std::optional<Shader> make_edge_threshold(std::span<const std::byte> u, const ImageShader& child) {
  return Shader::kernel(std::make_shared<EdgeKernel<ThresholdOut>>(ChildSampler(child), ThresholdOut{float_at(u, 0)},
                                                                  whole_pixel_offset(child)));
}

// ---- Channel blenders -----------------------------------------------------------------------------------

class GreenChannelBlend final : public BlenderKernel {
 public:
  explicit GreenChannelBlend(float intensity) : i_(intensity) {}
  Float4 blend(Float4 s, Float4 d) const override { return {d.r, s.g * i_ + d.g * (1.0f - i_), d.b, s.a}; }

 private:
  float i_;
};

class RedChannelBlend final : public BlenderKernel {
 public:
  explicit RedChannelBlend(float intensity) : i_(intensity) {}
  Float4 blend(Float4 s, Float4 d) const override { return {s.r * i_ + d.r * (1.0f - i_), d.g, d.b, s.a}; }

 private:
  float i_;
};

std::optional<Blender> make_green_blend(std::span<const std::byte> u) {
  return std::make_shared<GreenChannelBlend>(float_at(u, 0));
}
std::optional<Blender> make_red_blend(std::span<const std::byte> u) {
  return std::make_shared<RedChannelBlend>(float_at(u, 0));
}

const std::vector<std::pair<std::string_view, UniformType>> kCellUniforms = {
    {"pixel_size", UniformType::Float}, {"color_precision", UniformType::Float}, {"grid_width", UniformType::Float},
    {"grid_color", UniformType::Half4}, {"accurate_sampling", UniformType::Int}, {"grayscale", UniformType::Int}};

}  // namespace

RuntimeEffect::RuntimeEffect(const Definition& definition)
    : name_(definition.name),
      kind_(definition.kind),
      child_(definition.child),
      make_shader_(definition.make_shader),
      make_blender_(definition.make_blender) {
  std::size_t offset = 0;
  for (const auto& [name, type] : definition.uniforms) {
    uniforms_.push_back({name, type, offset});
    offset += uniforms_.back().size();
  }
}

std::size_t RuntimeEffect::uniform_size() const {
  return uniforms_.empty() ? 0 : uniforms_.back().offset + uniforms_.back().size();
}

const Uniform* RuntimeEffect::find_uniform(std::string_view name) const {
  for (const Uniform& u : uniforms_) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

std::optional<Shader> RuntimeEffect::make_shader(std::span<const std::byte> uniforms,
                                                 std::span<const Shader> children) const {
  if (kind_ != RuntimeEffectKind::Shader || !make_shader_ || uniforms.size() != uniform_size() ||
      children.size() != 1 || children[0].as_image() == nullptr) {
    return std::nullopt;
  }
  return make_shader_(uniforms, *children[0].as_image());
}

std::optional<Blender> RuntimeEffect::make_blender(std::span<const std::byte> uniforms) const {
  if (kind_ != RuntimeEffectKind::Blender || !make_blender_ || uniforms.size() != uniform_size()) return std::nullopt;
  return make_blender_(uniforms);
}

const RuntimeEffect& diffusion_blur_effect() {
  static const RuntimeEffect effect({"diffusion_blur_effect", RuntimeEffectKind::Shader, "image",
                                     {{"sigma", UniformType::Float}, {"grayscale", UniformType::Int}},
                                     make_diffusion_blur, nullptr});
  return effect;
}

const RuntimeEffect& noise_effect() {
  static const RuntimeEffect effect(
      {"noise_effect", RuntimeEffectKind::Shader, "image",
       {{"seed", UniformType::Float}, {"amount", UniformType::Float}, {"monochromatic", UniformType::Int}},
       make_noise, nullptr});
  return effect;
}

const RuntimeEffect& mosaic_pixel_effect() {
  static const RuntimeEffect effect(
      {"mosaic_pixel_effect", RuntimeEffectKind::Shader, "image", kCellUniforms, make_mosaic, nullptr});
  return effect;
}

const RuntimeEffect& hexagon_pixel_effect() {
  static const RuntimeEffect effect(
      {"hexagon_pixel_effect", RuntimeEffectKind::Shader, "image", kCellUniforms, make_hexagon, nullptr});
  return effect;
}

const RuntimeEffect& sobel_effect() {
  static const RuntimeEffect effect({"sobel_effect", RuntimeEffectKind::Shader, "img",
                                     {{"inverted_color", UniformType::Int}}, make_sobel, nullptr});
  return effect;
}

const RuntimeEffect& edge_threshold_effect() {
  static const RuntimeEffect effect({"edge_threshold_effect", RuntimeEffectKind::Shader, "img",
                                     {{"threshold", UniformType::Float}}, make_edge_threshold, nullptr});
  return effect;
}

const RuntimeEffect& green_channel_blend_effect() {
  static const RuntimeEffect effect({"green_channel_blend_effect", RuntimeEffectKind::Blender, std::nullopt,
                                     {{"intensity", UniformType::Float}}, nullptr, make_green_blend});
  return effect;
}

const RuntimeEffect& red_channel_blend_effect() {
  static const RuntimeEffect effect({"red_channel_blend_effect", RuntimeEffectKind::Blender, std::nullopt,
                                     {{"intensity", UniformType::Float}}, nullptr, make_red_blend});
  return effect;
}

void UniformBlock::put(std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::byte>((word >> (8 * i)) & 0xFF));
}
UniformBlock& UniformBlock::add_float(float v) {
  put(std::bit_cast<std::uint32_t>(v));
  return *this;
}
UniformBlock& UniformBlock::add_int(std::int32_t v) {
  put(std::bit_cast<std::uint32_t>(v));
  return *this;
}
UniformBlock& UniformBlock::add_half4(float r, float g, float b, float a) {
  return add_float(r).add_float(g).add_float(b).add_float(a);
}

}  // namespace tessaly::canvas
