// Pixelation in squares (mosaic) and flat-topped hexagons.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "canvas/blend.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/pixel_kernel.hpp"
#include "canvas/runtime_effect.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/effects/hexagon_rows.hpp"
#include "censoring/effects/mosaic_rows.hpp"
#include "censoring/effects/shading.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

// A thread's share of the band caches' counts, in the bound memory.
struct BandCacheTotals {
  CacheCounts counts;
};

}  // namespace

void add_band_cache_counts(const CacheCounts& counts) {
  BandCacheTotals* totals = kept_local<BandCacheTotals>();
  if (totals) totals->counts += counts;
}

CacheCounts band_cache_counts() {
  CacheCounts sum;
  KeptMemory* memory = KeptMemory::bound();
  if (!memory) return sum;
  memory->each_local<BandCacheTotals>([&](const BandCacheTotals& t) { sum += t.counts; });
  return sum;
}

namespace {

// The colour of a cell centred on (px, py) whose sample area has side s.
Float4 cell_color(const CellUniforms& u, const ChildSampler& image, float px, float py, float s) {
  return effects::cell_color(image, px, py, s, u.accurate_sampling, u.grayscale, u.color_precision);
}

Float4 grid_over(const CellUniforms& u, Float4 under) { return canvas::formula::straight_over(u.grid_color, under); }

struct MosaicPixel {
  ChildSampler image;
  CellUniforms u;
  // Every pixel of a cell shares the cell's colour: worked out once per band of cells.
  BandCache cache;

  Pixel pixel(float x, float y) {
    const float s = u.pixel_size;
    // Cells are keyed by their whole-number column: ox / s can fall just below it and share a key.
    const float column = ffloor(x / s);
    const float ox = column * s;
    const float oy = ffloor(y / s) * s;
    const float dx = x - ox;
    const float dy = y - oy;
    if (u.grid_width > 0 && (dx > s - u.grid_width || dy > s - u.grid_width)) {
      return float4_to_pixel(grid_over(u, image(x, y)));
    }
    return cache.get(oy, column,
                     [&] { return float4_to_pixel(cell_color(u, image, ox + s / 2.0f, oy + s / 2.0f, s)); });
  }
};

Shader make_mosaic(const CellUniforms& cells, const ImageShader& child) {
  // Bands of whole cell rows let each cell be worked out about once.
  const float rows = std::ceil(cells.pixel_size);
  const std::int32_t together = rows >= 4 && rows <= 256 ? static_cast<std::int32_t>(rows) : 1;
  // Point by point only where the row form does not apply (a rotated canvas, a transformed picture).
  return mosaic_shader(cells, child, kernel_shader(MosaicPixel{ChildSampler(child), cells, {}}, together));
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
      slot.color = cell_color(u, image, c.x, c.y, ffloor(s * 2.0f + 0.5f));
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
        const Float4 g = grid_over(u, image(x, y));
        return float4_to_pixel(mix(g, cached, max_num(0.0f, dist - (u.grid_width / 2.0f - 0.5f))));
      }
    } else if (dist < 0.5f) {
      // Anti-aliasing of the edge with the neighbour across it.
      float nx = 0, ny = 0;
      hexagon_neighbour_by_angle(x - c.x, y - c.y, nx, ny);
      const Point n = center(hx + nx, hy + ny);
      return float4_to_pixel(mix(image(n.x, n.y), cached, min_num(1.0f, dist + 0.5f)));
    }
    return cached_pixel;
  }
};

Shader make_hexagon(const CellUniforms& cells, const ImageShader& child) {
  ChildSampler image(child);
  const HexagonParams params{image.view(),
                             cells.pixel_size,
                             ffloor(cells.pixel_size * 2.0f + 0.5f),
                             cells.color_precision,
                             cells.grid_width,
                             cells.grid_color,
                             cells.accurate_sampling,
                             cells.grayscale};
  // The row form for scale-and-offset canvases; this one pixel by pixel for the rest.
  auto general = std::make_shared<FnKernel<HexagonPixel>>(HexagonPixel{image, cells, {}}, 16);
  return hexagon_shader(std::move(image), params, std::move(general));
}

}  // namespace

const ShaderEffect<CellUniforms>& mosaic_pixel_effect() {
  static const ShaderEffect<CellUniforms> effect("mosaic_pixel_effect", "image", make_mosaic);
  return effect;
}

const ShaderEffect<CellUniforms>& hexagon_pixel_effect() {
  static const ShaderEffect<CellUniforms> effect("hexagon_pixel_effect", "image", make_hexagon);
  return effect;
}

}  // namespace tessaly::censoring::effects
