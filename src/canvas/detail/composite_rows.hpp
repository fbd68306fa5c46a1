#pragma once

// Internal to the canvas library: the rows of pixels that a source goes over through coverage, for every
// engine of the canvas. The formulas are those of canvas/blend_formulas-inl.hpp, in the rounding the
// engines need, each named for whose pixels it must equal:
// - the vector rows (pixel_rows.hpp: `blend_row`, `cover_row`): every per-pixel draw, through `blend_rows`;
//   `rows_pixel` is the same arithmetic for one pixel (the disc raster's translucent discs);
// - whole numbers rounded to the nearest (formula::opaque_through_coverage): an opaque colour (the disc
//   raster's vector rows);
// - Cairo-exact, where a draw must equal what Cairo would have drawn: `cairo_cover_row` (an opaque colour
//   through coverage Cairo worked out, the path batch's draws ahead), `cairo_over_row` (source over, the
//   kept draws and the shrunk pictures).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "canvas/blend.hpp"
#include "canvas/color.hpp"
#include "canvas/detail/draw_target.hpp"
#include "canvas/detail/masks.hpp"
#include "canvas/geometry.hpp"
#include "canvas/paint.hpp"
#include "canvas/pixel_rows.hpp"
#include "canvas/shader.hpp"

namespace tessaly::canvas::detail {

// One pixel as blend_row blends it: the blend, then the coverage between it and the old pixel.
template <BlendMode M>
[[gnu::always_inline]] inline Pixel rows_pixel(const Float4& s, Pixel old, std::uint8_t coverage) {
  const Float4 d = pixel_to_float4(old);
  const Float4 b = formula::blend<M>(s, d);
  if (coverage == 255) return float4_to_pixel(b);
  return float4_to_pixel(formula::through_coverage(d, b, static_cast<float>(coverage) / 255.0f));
}

// An opaque colour as Cairo's image compositor takes it: each channel as Cairo's 16 bits, then the top 8.
std::optional<Pixel> cairo_solid_pixel(const Color4f& color);

// An opaque colour through a row of coverage, Cairo-exact; a coverage of none leaves the pixel.
inline void cairo_cover_row(const std::uint8_t* cov, Pixel solid, Pixel* row, std::int32_t n) {
  for (std::int32_t x = 0; x < n; ++x) {
    // Most of a grid's box is uncovered: eight pixels of none at a time are passed by.
    std::uint64_t eight = 0;
    if (x + 8 <= n && (std::memcpy(&eight, cov + x, 8), eight == 0)) {
      x += 7;
      continue;
    }
    const std::uint32_t a = cov[x];
    if (a == 255) {
      row[x] = solid;
    } else if (a != 0) {
      row[x] = formula::cairo_opaque_through_coverage(solid, a, row[x]);
    }
  }
}

// A row of premultiplied pixels over the target's row, Cairo-exact.
inline void cairo_over_row(const Pixel* src, Pixel* row, std::size_t n) { over_row(src, row, n); }

// A source picture's rows in device coordinates: either a picture shaded for the draw or a picture's own
// pixels, read in place.
struct SourceRows {
  const Pixel* base = nullptr;
  std::size_t stride = 0;
  std::int32_t left = 0;  // the device pixel of base[0]
  std::int32_t top = 0;
  const Pixel* at(std::int32_t x, std::int32_t y) const {
    return base + static_cast<std::size_t>(y - top) * stride + static_cast<std::size_t>(x - left);
  }
};

// The rows of a picture shader's own pixels when a draw would copy them one to one: the picture lies on
// whole device pixels, untransformed, and covers the region (so no tile mode or filter has a say).
std::optional<SourceRows> picture_in_place(const Shader& shader, const Matrix& ctm, const IRect& region);

// The region's pixels of a picture shader that lies on whole device pixels, untransformed, and clamps at its
// edges (so no filter has a say): the picture's rows copied, its edge pixels going on beyond it. Nullopt for
// any other shader.
std::optional<Picture> clamped_picture(const Shader& shader, const Matrix& ctm, const IRect& region);

// What one per-pixel draw blends: the source (a picture's rows, or else a colour), the shape's coverage
// (none: everywhere) and the blend.
struct BlendJob {
  IRect region;
  const Mask* mask = nullptr;
  std::optional<SourceRows> source;
  float source_scale = 1;  // the paint's alpha, when the source's pixels do not hold it yet
  Float4 color;
  BlendMode mode = BlendMode::SrcOver;
  const BlenderKernel* blender = nullptr;
};

// Blends the job over the target's pixels of `parts` (within its region), into `out` (the target itself
// when null), a row at a time: the blend mode's own row loop, or the blender's row and then the coverage.
void blend_rows(const BlendJob& job, std::span<const IRect> parts, const Target& target, Picture* out);
// Rows [top, bottom) of one part as blend_rows blends them, on this thread.
void blend_part_rows(const BlendJob& job, const IRect& part, std::int32_t top, std::int32_t bottom,
                     const Target& target, Picture* out);

}  // namespace tessaly::canvas::detail
