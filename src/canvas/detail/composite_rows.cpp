#include "canvas/detail/composite_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/pixel_rows.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas::detail {

// An opaque colour as Cairo's image compositor takes it: each channel as Cairo's 16 bits, then the top 8.
std::optional<Pixel> cairo_solid_pixel(const Color4f& color) {
  const auto channel = [](float c) -> std::optional<std::uint32_t> {
    if (!(c >= 0.0f && c <= 1.0f)) return std::nullopt;
    return static_cast<std::uint32_t>(detail::cairo_color_short(c)) >> 8;
  };
  const auto r = channel(color.r), g = channel(color.g), b = channel(color.b);
  if (!r || !g || !b) return std::nullopt;
  return Pixel{0xFF000000u | (*r << 16) | (*g << 8) | *b};
}

namespace {

struct Origin {
  std::int32_t x, y;
};

// Where a picture shader's pixels land when it lies on whole device pixels, untransformed: the device
// pixel of its first one.
std::optional<Origin> whole_pixel_origin(const ImageShader& image, const Matrix& ctm) {
  const Matrix m = ctm * image.local_matrix;
  constexpr float kLimit = 1 << 24;
  if (!m.is_translate() || m.tx != std::floor(m.tx) || m.ty != std::floor(m.ty) || !(std::fabs(m.tx) < kLimit) ||
      !(std::fabs(m.ty) < kLimit)) {
    return std::nullopt;
  }
  return Origin{static_cast<std::int32_t>(m.tx), static_cast<std::int32_t>(m.ty)};
}

}  // namespace

// The rows of a picture shader's own pixels when a draw would copy them one to one: the picture lies on
// whole device pixels, untransformed, and covers the region (so no tile mode or filter has a say).
std::optional<SourceRows> picture_in_place(const Shader& shader, const Matrix& ctm, const IRect& region) {
  const ImageShader* image = shader.as_image();
  if (!image) return std::nullopt;
  const auto origin = whole_pixel_origin(*image, ctm);
  if (!origin) return std::nullopt;
  const std::int32_t left = origin->x, top = origin->y;
  if (region.left < left || region.top < top || region.right > left + image->image.width() ||
      region.bottom > top + image->image.height()) {
    return std::nullopt;
  }
  return SourceRows{image->image.pixels().data(), static_cast<std::size_t>(image->image.width()), left, top};
}

std::optional<Picture> clamped_picture(const Shader& shader, const Matrix& ctm, const IRect& region) {
  const ImageShader* image = shader.as_image();
  if (!image || image->image.is_empty() || image->tile_x != TileMode::Clamp || image->tile_y != TileMode::Clamp)
    return std::nullopt;
  const auto origin = whole_pixel_origin(*image, ctm);
  if (!origin) return std::nullopt;
  const std::int64_t w = image->image.width(), h = image->image.height();
  const auto width = static_cast<std::size_t>(region.width());
  Picture out{region, Scratch<Pixel>::take_for_overwrite(width * static_cast<std::size_t>(region.height()))};
  // The columns left of the picture, on it, and right of it.
  const std::int64_t from = std::clamp<std::int64_t>(std::int64_t{origin->x} - region.left, 0, region.width());
  const std::int64_t to = std::clamp<std::int64_t>(std::int64_t{origin->x} + w - region.left, from, region.width());
  const std::int64_t first = std::clamp<std::int64_t>(std::int64_t{region.left} + from - origin->x, 0, w - 1);
  const Pixel* pixels = image->image.pixels().data();
  run_in_bands(region.top, region.bottom, {.per_row = region.width() * kScanPixel, .per_band = 0, .rows_together = 1},
               [&](std::int32_t top, std::int32_t bottom) {
                 for (std::int32_t y = top; y < bottom; ++y) {
                   const Pixel* src = pixels + std::clamp<std::int64_t>(std::int64_t{y} - origin->y, 0, h - 1) * w;
                   Pixel* row = out.row(y);
                   std::fill(row, row + from, src[0]);
                   std::memcpy(row + from, src + first, static_cast<std::size_t>(to - from) * sizeof(Pixel));
                   std::fill(row + to, row + width, src[w - 1]);
                 }
               });
  return out;
}

// Rows at least this wide are cut into stretches of full, none and partial coverage.
constexpr std::size_t kStretchedRow = 64;

void blend_part_rows(const BlendJob& job, const IRect& part, std::int32_t top, std::int32_t bottom,
                     const Target& target, Picture* out) {
  const auto n = static_cast<std::size_t>(part.width());
  ScratchBuffer<Pixel> blended;
  for (std::int32_t y = top; y < bottom; ++y) {
    const Pixel* dst = target.at(part.left, y);
    Pixel* to = out ? out->row(y) + (part.left - out->rect.left) : target.at(part.left, y);
    const Pixel* src = job.source ? job.source->at(part.left, y) : nullptr;
    const std::uint8_t* cov = job.mask ? job.mask->row(y) + (part.left - job.mask->rect.left) : nullptr;
    if (!job.blender && n < kStretchedRow) {
      // A short row in one go: the row loop gives full coverage's and none's pixels itself.
      blend_row(job.mode, {src, job.color, job.source_scale, cov, dst, to, n});
      continue;
    }
    // Stretches of full coverage are blended as if uncovered and those of none are left alone: the
    // coverage rule gives the blend's own pixel, or the old one, there.
    for_each_coverage_stretch(cov, n, [&](std::size_t from, std::size_t to_end, Coverage kind) {
      if (kind == Coverage::None) return;
      const std::size_t m = to_end - from;
      const Pixel* s = src ? src + from : nullptr;
      const std::uint8_t* c = kind == Coverage::Full ? nullptr : cov + from;
      if (job.blender && !c) {
        job.blender->blend_row(s, job.color, dst + from, to + from, m);
      } else if (job.blender) {
        blended.vector().resize(m);
        job.blender->blend_row(s, job.color, dst + from, blended.data(), m);
        cover_row(c, dst + from, blended.data(), to + from, m);
      } else {
        blend_row(job.mode, {s, job.color, job.source_scale, c, dst + from, to + from, m});
      }
    });
  }
}

// Blends the job over the target's pixels of `parts` (within its region), into `out` (the target itself
// when null), a row at a time: the blend mode's own row loop, or the blender's row and then the coverage.
void blend_rows(const BlendJob& job, std::span<const IRect> parts, const Target& target, Picture* out) {
  auto blend_part = [&](const IRect& part, bool parallel) {
    auto blend_range = [&](std::int32_t top, std::int32_t bottom) {
      blend_part_rows(job, part, top, bottom, target, out);
    };
    if (parallel) {
      run_in_bands(part.top, part.bottom, {.per_row = part.width() * kBlendPixel, .per_band = 0, .rows_together = 1},
                   blend_range);
    } else {
      blend_range(part.top, part.bottom);
    }
  };
  std::int64_t pixels = 0;
  for (const IRect& part : parts) pixels += area_of(part);
  if (pixels < kSerialPixels) {
    // Handing out the rows of a small draw costs more than blending them.
    for (const IRect& part : parts) blend_part(part, false);
    return;
  }
  if (parts.size() == 1) {
    blend_part(parts.front(), true);
    return;
  }
  run_parts(parts.size(), [&](std::size_t i) { blend_part(parts[i], true); });
}

}  // namespace tessaly::canvas::detail
