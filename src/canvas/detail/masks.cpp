#include "canvas/detail/masks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "canvas/band_runner.hpp"
#include "canvas/blur.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas::detail {

// The coverage of the path as the paint's style draws it (without inverse filling or mask blur).
Mask render_coverage(const Path& path, const Paint& paint, const Matrix& ctm, const IRect& rect) {
  Mask mask;
  mask.rect = rect;
  mask.stride = static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_A8, rect.width()));
  mask.data = Scratch<std::uint8_t>::take(mask.stride * static_cast<std::size_t>(rect.height()));
  CairoSurfacePtr surface(cairo_image_surface_create_for_data(mask.data.data(), CAIRO_FORMAT_A8, rect.width(),
                                                              rect.height(), static_cast<int>(mask.stride)));
  cairo_surface_set_device_offset(surface.get(), -rect.left, -rect.top);
  CairoPtr cr(cairo_create(surface.get()));
  cairo_set_antialias(cr.get(), paint.anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
  const cairo_matrix_t m = to_cairo(ctm);
  cairo_set_matrix(cr.get(), &m);
  emit_path(cr.get(), path);
  cairo_set_fill_rule(cr.get(), path.is_even_odd() ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  if (paint.style != PaintStyle::Stroke) cairo_fill_preserve(cr.get());
  if (paint.style != PaintStyle::Fill) stroke_current_path(cr.get(), paint, ctm);
  cairo_new_path(cr.get());
  cairo_surface_flush(surface.get());
  return mask;
}

// How far a shape's paint reaches beyond its path's bounds, in device pixels.
float paint_outset(const Paint& paint, const Matrix& ctm) {
  float outset = 1;  // anti-aliasing
  if (paint.style != PaintStyle::Fill) {
    const float half = paint.stroke_width > 0 ? paint.stroke_width * 0.5f * std::max(ctm.mean_scale(), 1e-3f) : 0.5f;
    const float join = paint.stroke_join == StrokeJoin::Miter ? std::max(paint.stroke_miter, 1.0f) : 1.0f;
    const float cap = paint.stroke_cap == StrokeCap::Square ? 1.5f : 1.0f;
    // Axes may scale differently: use the larger scale for the pen.
    const float sx = std::hypot(ctm.sx, ctm.ky), sy = std::hypot(ctm.kx, ctm.sy);
    const float uneven = ctm.mean_scale() > 0 ? std::max(sx, sy) / ctm.mean_scale() : 1.0f;
    outset += half * std::max(join, cap) * uneven;
  }
  return outset;
}

// A blur's sigma in device pixels, at most `cap`: a blur wider than the surface's diagonal spreads it no
// differently to the eye, and its reach sizes every buffer of the draw.
float device_sigma(float sigma, float scale, float cap) {
  const float s = sigma * scale;
  return s > cap ? cap : s;
}

float mask_sigma(const Paint& paint, const Matrix& ctm, float cap) {
  if (!paint.mask_filter) return 0;
  return device_sigma(paint.mask_filter->sigma, paint.mask_filter->respect_transform ? ctm.mean_scale() : 1.0f, cap);
}

// The largest blur sigma a draw on a `width × height` surface uses.
float sigma_cap(std::int32_t width, std::int32_t height) {
  return std::max(std::hypot(static_cast<float>(width), static_cast<float>(height)), 1.0f);
}

// The most pixels a draw's scratch picture or coverage may hold: a few times the surface. Only a margin
// that a blur far beyond any surface's size would want gets cut down to it.
std::int64_t scratch_budget(std::int32_t width, std::int32_t height) {
  return 4 * static_cast<std::int64_t>(std::max(width, 1)) * std::max(height, 1) + (std::int64_t{1} << 20);
}

// The smallest rectangle holding both.
IRect hull(const IRect& a, const IRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// `inner` grown by `margin` on each side and kept within `within` (when given) as far as `budget` allows:
// the margin is halved until the result fits.
IRect grow_within(const IRect& inner, std::int32_t margin, std::int64_t budget, const std::optional<IRect>& within) {
  for (std::int32_t m = std::max(margin, 0);; m /= 2) {
    IRect grown = inner.outset(m);
    if (within) grown = hull(inner, grown.intersect(*within).value_or(inner));
    if (m == 0 || area_of(grown) <= budget) return grown;
  }
}

// Hands a scratch picture's buffer back for later draws on this thread.
void give_back(std::vector<Pixel>&& pixels) { Scratch<Pixel>::give(std::move(pixels)); }

Picture blank_picture(const IRect& rect) {
  return {rect, Scratch<Pixel>::take(static_cast<std::size_t>(rect.width()) * static_cast<std::size_t>(rect.height()))};
}

// A Cairo surface over a picture's pixels placed at its device rectangle.
CairoSurfacePtr picture_surface(Picture& picture) {
  CairoSurfacePtr s(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(picture.pixels.data()),
                                                        CAIRO_FORMAT_ARGB32, picture.rect.width(),
                                                        picture.rect.height(), picture.rect.width() * 4));
  cairo_surface_set_device_offset(s.get(), -picture.rect.left, -picture.rect.top);
  return s;
}

// The device pixels a per-pixel draw works on: the clip within the target, and for a plain fill or
// stroke only what its paint can reach. Nullopt when that is nothing.
std::optional<IRect> composite_region(const IRect& clip, const IRect& target, const Path* path, const Paint& paint,
                                      const Matrix& ctm, float sigma) {
  const auto region = clip.intersect(target);
  if (!region || !path || path->is_inverse_fill()) return region;
  const float outset = paint_outset(paint, ctm) + 3 * sigma;
  const auto shape = IRect::round_out(ctm.map_rect(path->bounds()).outset(outset, outset));
  if (!shape) return std::nullopt;
  return shape->intersect(*region);
}

// The coverage of the shape over `region`, inverted for an inverse fill, then softened by the mask blur.
Mask shape_coverage(const Path& path, const Paint& paint, const Matrix& ctm, const IRect& region, float sigma,
                    std::int64_t budget) {
  const bool inverse = path.is_inverse_fill();
  const std::int32_t reach = blur_reach(sigma);
  IRect rect = region.outset(reach);
  if (area_of(rect) > budget) {
    // Beyond the shape's own pixels (and one more) the coverage is the same everywhere, none or all,
    // which is what the blur's tile mode continues with: the margin there adds nothing.
    const float outset = paint_outset(paint, ctm);
    const auto shape = IRect::round_out(ctm.map_rect(path.bounds()).outset(outset, outset));
    rect = grow_within(region, reach, budget, shape ? std::optional<IRect>(shape->outset(1)) : std::nullopt);
  }
  const auto invert = [&](Mask& m) {
    if (inverse) {
      for (std::uint8_t& v : m.data) v = static_cast<std::uint8_t>(255 - v);
    }
  };
  // Beyond the rendered area an inverse fill covers everything, a plain one nothing.
  const TileMode tile = inverse ? TileMode::Clamp : TileMode::Decal;
  // The margin is read by the blur, never drawn: only the region is kept, from `window` of the rendered area.
  const IRect window =
      IRect::from_xywh(region.left - rect.left, region.top - rect.top, region.width(), region.height());
  const auto region_mask = [&] {
    return Mask{.rect = region,
                .stride = static_cast<std::size_t>(region.width()),
                .data = Scratch<std::uint8_t>::take_for_overwrite(static_cast<std::size_t>(area_of(region)))};
  };

  // A hairline is one pixel wide at any size.
  const bool scales = paint.anti_alias && (paint.style == PaintStyle::Fill || paint.stroke_width > 0);
  if (const std::int32_t f = scales ? blur_reduction(sigma) : 1; f > 1) {
    // An anti-aliased shape under a blur this wide is drawn at the blur's reduced size: each small pixel's
    // coverage is the share of its block the shape covers, what reducing the full-size coverage gives.
    const std::int32_t sw = (rect.width() + f - 1) / f, sh = (rect.height() + f - 1) / f;
    const float to_small = 1.0f / static_cast<float>(f);
    const Matrix to_rect = Matrix::translate(static_cast<float>(-rect.left), static_cast<float>(-rect.top));
    Mask small = render_coverage(path, paint, Matrix::scale(to_small, to_small) * to_rect * ctm, IRect{0, 0, sw, sh});
    invert(small);
    Mask kept = region_mask();
    gaussian_blur_reduced(small.data.data(), sw, sh, small.stride, f, window, kept.data.data(), kept.stride, sigma,
                          tile);
    Scratch<std::uint8_t>::give(std::move(small.data));
    return kept;
  }
  Mask mask = render_coverage(path, paint, ctm, rect);
  invert(mask);
  if (reach <= 0) return mask;
  if (rect == region) {
    gaussian_blur(mask.data.data(), rect.width(), rect.height(), mask.stride, sigma, sigma, tile);
    return mask;
  }
  Mask kept = region_mask();
  gaussian_blur_window(mask.data.data(), rect.width(), rect.height(), mask.stride, window, kept.data.data(),
                       kept.stride, sigma, tile);
  Scratch<std::uint8_t>::give(std::move(mask.data));
  return kept;
}

// The parts of `region` where `mask` covers anything, as rectangles: bands of rows, each cut into the runs
// of columns that some row of the band covers (a gap narrower than a few pixels stays inside its run), and
// runs of the same columns in bands one under the other joined. Every blend keeps the old pixel where
// coverage is none, so the source and the blend are only needed here.
std::vector<IRect> covered_parts(const Mask& mask, const IRect& region) {
  if (area_of(region) < kSerialPixels) return {region};
  constexpr std::int32_t kGap = 16;
  // How far a part may reach beyond what it covers: the cut's resolution, so a fixed height, not a grain.
  constexpr std::int32_t kPartRows = 16;
  const Bands bands{region.top, region.bottom, kPartRows};
  const auto w = static_cast<std::size_t>(region.width());
  std::vector<std::vector<IRect>> runs(static_cast<std::size_t>(bands.count()));
  run_bands(bands, [&](std::int32_t b, std::int32_t top, std::int32_t bottom) {
    ScratchBuffer<std::uint8_t> any(w);
    for (std::int32_t y = top; y < bottom; ++y) {
      const std::uint8_t* row = mask.row(y) + (region.left - mask.rect.left);
      // Eight bytes at a time: a frame-wide mask is scanned on every draw.
      std::size_t i = 0;
      for (; i + 8 <= w; i += 8) {
        std::uint64_t a = 0, r = 0;
        std::memcpy(&a, any.data() + i, 8);
        std::memcpy(&r, row + i, 8);
        a |= r;
        std::memcpy(any.data() + i, &a, 8);
      }
      for (; i < w; ++i) any[i] |= row[i];
    }
    std::vector<IRect>& out = runs[static_cast<std::size_t>(b)];
    std::int32_t start = -1, end = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(w); ++i) {
      if (any[static_cast<std::size_t>(i)] == 0) continue;
      if (start >= 0 && i - end >= kGap) {
        out.push_back({region.left + start, top, region.left + end, bottom});
        start = -1;
      }
      if (start < 0) start = i;
      end = i + 1;
    }
    if (start >= 0) out.push_back({region.left + start, top, region.left + end, bottom});
  });
  std::vector<IRect> parts;
  std::vector<std::size_t> open, next;  // the parts that reach down to the band before
  for (const std::vector<IRect>& band : runs) {
    next.clear();
    for (const IRect& r : band) {
      const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
        return parts[i].left == r.left && parts[i].right == r.right && parts[i].bottom == r.top;
      });
      if (above != open.end()) {
        parts[*above].bottom = r.bottom;
        next.push_back(*above);
      } else {
        next.push_back(parts.size());
        parts.push_back(r);
      }
    }
    std::swap(open, next);
  }
  return parts;
}

}  // namespace tessaly::canvas::detail
