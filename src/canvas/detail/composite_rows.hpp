#pragma once

// Internal to the canvas library: how a colour goes over a pixel through a coverage value, for every
// engine of the canvas. One rule, `blend then interpolate by coverage`, in the rounding variants the
// engines need, each named for whose pixels it must equal:
// - the vector rows (pixel_rows.hpp: `blend_row`, `cover_row`): every per-pixel draw, through `blend_rows`;
//   `rows_pixel` is the same arithmetic for one pixel (the disc raster's translucent discs);
// - whole numbers rounded to the nearest, `opaque_through_coverage` (per lane:
//   `opaque_through_coverage_lanes` in pixel_vectors-inl.hpp): an opaque colour (the disc raster);
// - Cairo-exact, where a draw must equal what Cairo would have drawn: `cairo_opaque_through_coverage` and
//   `cairo_cover_row` (an opaque colour through coverage Cairo worked out, the path batch's draws ahead),
//   `cairo_over` and `cairo_over_row` (source over, the kept draws).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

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
  const Float4 b = M == BlendMode::SrcOver ? s + d * (1.0f - s.a) : d * (1.0f - s.a);
  if (coverage == 255) return float4_to_pixel(b);
  return float4_to_pixel(d + (b - d) * (static_cast<float>(coverage) / 255.0f));
}

// (s × c + d × (255 − c)) ÷ 255, rounded, channel by channel (two at a time): an opaque source over a
// pixel through coverage c, in whole numbers.
[[gnu::always_inline]] inline Pixel opaque_through_coverage(Pixel s, Pixel d, std::uint32_t c) {
  const std::uint32_t ic = 255 - c;
  std::uint32_t rb = (s & 0x00FF00FFu) * c + (d & 0x00FF00FFu) * ic + 0x00800080u;
  rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
  std::uint32_t ag = ((s >> 8) & 0x00FF00FFu) * c + ((d >> 8) & 0x00FF00FFu) * ic + 0x00800080u;
  ag = (ag + ((ag >> 8) & 0x00FF00FFu)) & 0xFF00FF00u;
  return rb | ag;
}

// Source over on premultiplied 8-bit pixels, rounded as Cairo blends: d = s + d × (255 − s.alpha) / 255.
inline Pixel cairo_over(Pixel s, Pixel d) {
  const std::uint32_t keep = 255 - (s >> 24);
  Pixel out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t t = ((d >> shift) & 0xFF) * keep + 0x80;
    const std::uint32_t v = std::min<std::uint32_t>(((s >> shift) & 0xFF) + (((t >> 8) + t) >> 8), 255);
    out |= v << shift;
  }
  return out;
}

// An opaque colour as Cairo's image compositor takes it: each channel as Cairo's 16 bits, then the top 8.
std::optional<Pixel> cairo_solid_pixel(const Color4f& color);

// Two channels (bits 0–7 and 16–23) times a (0–255) over 255, each rounded as Cairo's compositor rounds
// (halves down).
inline std::uint32_t mul_two(std::uint32_t x, std::uint32_t a) {
  const std::uint32_t t = (x & 0x00FF00FFu) * a + 0x007F007Fu;
  return ((t + ((t >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

// Two channels added, each saturating at 255.
inline std::uint32_t add_two(std::uint32_t x, std::uint32_t y) {
  std::uint32_t t = x + y;
  t |= 0x01000100u - ((t >> 8) & 0x00FF00FFu);
  return t & 0x00FF00FFu;
}

// An opaque pixel over another through coverage a, as Cairo blends an opaque colour's fill or stroke:
// s × a + d × (255 − a), each product rounded on its own.
inline Pixel cairo_opaque_through_coverage(Pixel s, std::uint32_t a, Pixel d) {
  return add_two(mul_two(s, a), mul_two(d, 255 - a)) | (add_two(mul_two(s >> 8, a), mul_two(d >> 8, 255 - a)) << 8);
}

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
      row[x] = cairo_opaque_through_coverage(solid, a, row[x]);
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
