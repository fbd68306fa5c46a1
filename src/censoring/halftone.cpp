#include "censoring/halftone.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "censoring/float_cast.hpp"

namespace tessaly::censoring {

using namespace canvas;

namespace {

constexpr float kPi = 3.1415927f;

// Premultiplied red, green, blue, alpha bytes, rows without gaps.
struct RgbaBuffer {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> bytes;

  std::uint8_t* at(std::int64_t x, std::int64_t y) { return &bytes[static_cast<std::size_t>((y * width + x) * 4)]; }
};

// The frame's pixels of the region; what lies outside the frame stays zero.
RgbaBuffer read_region(const Image& image, const HalftoneRegion& r) {
  RgbaBuffer buf{r.width, r.height, std::vector<std::uint8_t>(static_cast<std::size_t>(r.width * r.height * 4), 0)};
  const std::int64_t x0 = std::max<std::int64_t>(r.x, 0), x1 = std::min<std::int64_t>(r.x + r.width, image.width());
  const std::int64_t y0 = std::max<std::int64_t>(r.y, 0), y1 = std::min<std::int64_t>(r.y + r.height, image.height());
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const Pixel p = image.pixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      std::uint8_t* o = buf.at(x - r.x, y - r.y);
      o[0] = pixel_r(p);
      o[1] = pixel_g(p);
      o[2] = pixel_b(p);
      o[3] = pixel_a(p);
    }
  }
  return buf;
}

struct Rgb {
  float r = 0, g = 0, b = 0;
};

// The dot's colour: the mean over a cell of side R around it (accurate) or the one pixel under it.
Rgb sample_dot(RgbaBuffer& buf, float a, float b, float radius, bool accurate) {
  if (!accurate) {
    const std::uint8_t* p = buf.at(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
    return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
  }
  const auto clip_x = [&](float v) { return std::clamp<std::int64_t>(saturate_cast<std::int64_t>(v), 0, buf.width); };
  const auto clip_y = [&](float v) { return std::clamp<std::int64_t>(saturate_cast<std::int64_t>(v), 0, buf.height); };
  const std::int64_t i0 = clip_x(std::floor(a - radius / 2)), i1 = clip_x(std::ceil(a + radius / 2));
  const std::int64_t j0 = clip_y(std::floor(b - radius / 2)), j1 = clip_y(std::ceil(b + radius / 2));
  double r = 0, g = 0, bl = 0;
  std::int64_t n = 0;
  for (std::int64_t j = j0; j < j1; ++j) {
    for (std::int64_t i = i0; i < i1; ++i) {
      const std::uint8_t* p = buf.at(i, j);
      r += p[0];
      g += p[1];
      bl += p[2];
      ++n;
    }
  }
  if (n == 0) return {};
  const double k = 1.0 / static_cast<double>(n);
  return {static_cast<float>(r * k), static_cast<float>(g * k), static_cast<float>(bl * k)};
}

// Calls `cover(i, j, coverage)` for each buffer pixel a dot of radius r at (a, b) touches.
template <class Cover>
void dot_coverage(std::int64_t width, std::int64_t height, float a, float b, float r, Cover&& cover) {
  const float cx = a - 0.5f, cy = b - 0.5f;
  const std::int64_t i0 = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(std::floor(cx - r - 1)));
  const std::int64_t i1 = std::min<std::int64_t>(width, saturate_cast<std::int64_t>(std::ceil(cx + r + 1)));
  const std::int64_t j0 = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(std::floor(cy - r - 1)));
  const std::int64_t j1 = std::min<std::int64_t>(height, saturate_cast<std::int64_t>(std::ceil(cy + r + 1)));
  const float small = r < 0.5f ? 2 * r : 1.0f;
  for (std::int64_t j = j0; j < j1; ++j) {
    for (std::int64_t i = i0; i < i1; ++i) {
      const float d = std::hypot(static_cast<float>(i) - cx, static_cast<float>(j) - cy);
      if (d <= 1 + r) cover(i, j, (1 - std::max(d - r + 0.5f, 0.0f)) * small);
    }
  }
}

// Calls `dot(a, b)` with the buffer position of every lattice dot at `degrees` that falls in the region.
template <class Dot>
void for_each_dot(const HalftoneGeometry& geo, const Rect& bounds, float degrees, Dot&& dot) {
  const float theta = degrees * kPi / 180.0f;
  const float c = std::cos(theta), s = std::sin(theta);
  const float hw = bounds.width() / 2, hh = bounds.height() / 2;
  float xmin = INFINITY, ymin = INFINITY, ymax = -INFINITY;
  for (const Point p : {Point{bounds.left, bounds.top}, Point{bounds.right, bounds.top},
                        Point{bounds.right, bounds.bottom}, Point{bounds.left, bounds.bottom}}) {
    const float ux = p.x - hw, uy = p.y - hh;
    xmin = std::min(xmin, c * ux - s * uy);
    const float yr = s * ux + c * uy;
    ymin = std::min(ymin, yr);
    ymax = std::max(ymax, yr);
  }
  const auto ox = static_cast<float>(geo.region.x), oy = static_cast<float>(geo.region.y);
  const auto right = static_cast<float>(geo.region.x + geo.region.width);
  const auto bottom = static_cast<float>(geo.region.y + geo.region.height);
  // Rows and columns are bounded by the region: a lattice of spacing s over it, turned by at most 75°,
  // has fewer than this many.
  const float limit = 8 * (static_cast<float>(geo.region.width + geo.region.height) / geo.spacing + 4);
  for (float j = 0; j < limit; ++j) {
    const float yr = ymin + j * geo.spacing;
    if (!(yr < ymax)) break;
    for (float k = 0; k < limit; ++k) {
      const float xr = xmin + k * geo.spacing;
      const float x = c * xr + s * yr + hw;
      if (!(x < right)) break;
      const float y = -s * xr + c * yr + hh;
      // A dot on the bottom edge (y = oy + h) has no buffer row: skipped.
      if (ox <= x && oy <= y && y < bottom) dot(x - ox, y - oy);
    }
  }
}

std::uint8_t to_byte(float v) { return saturate_cast<std::uint8_t>(v); }

void fixed_colors(RgbaBuffer& buf, const HalftoneGeometry& geo, const Rect& bounds,
                  const config::PixelCensorEffectConfig& config) {
  const bool accurate = config.sampling_mode == config::PixelSamplingMode::Accurate;
  std::vector<float> map(static_cast<std::size_t>(buf.width * buf.height), 0.0f);
  for_each_dot(geo, bounds, 45, [&](float a, float b) {
    const Rgb c = sample_dot(buf, a, b, geo.radius, accurate);
    const float darkness = (c.r + c.g + c.b) / 3;
    const float r = geo.radius * ((255 - darkness) / 255) * 0.5f;
    dot_coverage(buf.width, buf.height, a, b, r, [&](std::int64_t i, std::int64_t j, float cov) {
      float& m = map[static_cast<std::size_t>(j * buf.width + i)];
      m = std::max(m, cov);
    });
  });
  const config::Color bg = config.bg_color, ink = config.color;
  const float bg_a = static_cast<float>(bg.alpha()) / 256, ink_a = static_cast<float>(ink.alpha()) / 256;
  const auto f = [](std::uint8_t v) { return static_cast<float>(v); };
  const float bgc[3] = {f(bg.red()), f(bg.green()), f(bg.blue())};
  const float inkc[3] = {f(ink.red()), f(ink.green()), f(ink.blue())};
  for (std::int64_t j = 0; j < buf.height; ++j) {
    for (std::int64_t i = 0; i < buf.width; ++i) {
      std::uint8_t* p = buf.at(i, j);
      const float k = ink_a * map[static_cast<std::size_t>(j * buf.width + i)];
      for (int ch = 0; ch < 3; ++ch) {
        const float v = std::clamp(static_cast<float>(p[ch]) * (1 - bg_a) + bgc[ch] * bg_a, 0.0f, 255.0f);
        p[ch] = to_byte(std::clamp(v * (1 - k) + k * inkc[ch], 0.0f, 255.0f));
      }
    }
  }
}

void derived_colors(RgbaBuffer& buf, const HalftoneGeometry& geo, const Rect& bounds,
                    const config::PixelCensorEffectConfig& config) {
  const bool accurate = config.sampling_mode == config::PixelSamplingMode::Accurate;
  RgbaBuffer paper{buf.width, buf.height, std::vector<std::uint8_t>(buf.bytes.size(), 255)};
  struct Ink {
    float color[3];
    int channel;  // the read channel the ink answers; -1 for black
    float degrees;
  };
  constexpr Ink kInks[] = {{{255, 255, 0}, 2, 2}, {{255, 0, 255}, 1, 75}, {{0, 255, 255}, 0, 15}, {{0, 0, 0}, -1, 45}};
  for (const Ink& ink : kInks) {
    for_each_dot(geo, bounds, ink.degrees, [&](float a, float b) {
      const Rgb c = sample_dot(buf, a, b, geo.radius, accurate);
      const float black = 255 - std::max({c.r, c.g, c.b});
      const float channel = ink.channel == 0 ? c.r : ink.channel == 1 ? c.g : c.b;
      const float amount = ink.channel < 0 ? black : (255 - channel) - black;
      const float r = geo.radius * (amount / 255) * 0.5f;
      dot_coverage(buf.width, buf.height, a, b, r, [&](std::int64_t i, std::int64_t j, float cov) {
        std::uint8_t* p = paper.at(i, j);
        for (int ch = 0; ch < 3; ++ch) {
          const std::uint8_t next = to_byte(static_cast<float>(p[ch]) * (1 - cov) + cov * ink.color[ch]);
          p[ch] = std::min(p[ch], next);
        }
      });
    });
  }
  buf.bytes = std::move(paper.bytes);
}

}  // namespace

HalftoneGeometry halftone_geometry(const config::PixelCensorEffectConfig& config, const Rect& bounds,
                                   std::int32_t frame_width, std::int32_t frame_height, float scale) {
  HalftoneGeometry geo;
  // A cell past the frame's longer side draws the same single dot; capping it bounds the region at a few
  // frames whatever the configured size.
  const auto longer = static_cast<float>(std::max({frame_width, frame_height, 1}));
  geo.cell = min_num(max_num(1.0f, rnd(config.size * scale)), longer);
  geo.radius = std::sqrt(geo.cell * geo.cell / kPi);
  // Dots closer than a quarter of their radius overlap many times over with nothing more to see, and
  // each costs its whole disc: the lattice is no denser than that.
  geo.spacing = rnd(max_num(max_num(geo.radius / config.density, geo.radius / kMaxHalftoneDensity), 1.0f));
  const float r = geo.radius;
  geo.region.x = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(std::floor(bounds.left - r)));
  geo.region.y = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(std::floor(bounds.top - r)));
  const float w = std::ceil(min_num(static_cast<float>(frame_width) + r, bounds.right + r) - bounds.left + r);
  const float h = std::ceil(min_num(static_cast<float>(frame_height) + r, bounds.bottom + r) - bounds.top + r);
  geo.region.width = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(w));
  geo.region.height = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(h));
  return geo;
}

GeneralResult<void> paint_halftone(const config::PixelCensorEffectConfig& config, Canvas& canvas, const Image& image,
                                   Paint& paint, const Path* outline, const Rect& bounds, float scale) {
  if (image.is_empty()) return std::unexpected(GeneralError("Failed to read pixels from image"));
  const HalftoneGeometry geo = halftone_geometry(config, bounds, image.width(), image.height(), scale);
  const HalftoneRegion& region = geo.region;
  // Bounds clamped to the frame keep the region within a few frames; anything larger is not a region.
  const std::int64_t frame_area = static_cast<std::int64_t>(image.width()) * image.height();
  if (region.width <= 0 || region.height <= 0 || region.width > INT32_MAX || region.height > INT32_MAX ||
      region.width * region.height > 16 * frame_area + (1 << 20)) {
    return std::unexpected(GeneralError("Failed to read pixels from image"));
  }
  RgbaBuffer buf = read_region(image, region);
  if (config.color_mode == config::PixelColorMode::Simple) {
    fixed_colors(buf, geo, bounds, config);
  } else {
    derived_colors(buf, geo, bounds, config);
  }

  std::vector<Pixel> pixels(static_cast<std::size_t>(region.width * region.height));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::uint8_t* p = &buf.bytes[i * 4];
    pixels[i] = make_pixel(p[3], p[0], p[1], p[2]);
  }
  const auto w = static_cast<std::int32_t>(region.width), h = static_cast<std::int32_t>(region.height);
  const Image result = Image::from_pixels(w, h, std::move(pixels));
  if (result.is_empty()) return std::unexpected(GeneralError("Failed to create image from modified pixels"));
  const auto ox = static_cast<float>(region.x), oy = static_cast<float>(region.y);
  if (outline) {
    auto shader =
        Shader::image(result, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest, Matrix::translate(ox, oy));
    if (!shader) return std::unexpected(GeneralError("Failed to create out image shader"));
    paint.shader = *shader;
    canvas.draw_path(*outline, paint);
  } else {
    canvas.draw_image_rect(result, Rect::from_wh(static_cast<float>(w), static_cast<float>(h)),
                           Rect::from_xywh(ox, oy, static_cast<float>(w), static_cast<float>(h)), FilterMode::Nearest,
                           &paint);
  }
  return {};
}

}  // namespace tessaly::censoring
