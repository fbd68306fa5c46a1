// Draws whose coverage, source and blend are worked out per pixel by our own code.

#include "canvas/canvas.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/blur.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/composite_rows.hpp"
#include "canvas/detail/coverage_caches.hpp"
#include "canvas/detail/draw_target.hpp"
#include "canvas/detail/masks.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas {

using namespace detail;  // NOLINT(google-build-using-namespace): the canvas's own internals

namespace {

// Fills `rect` of a picture with the shader under `ctm`, scaled by `alpha`.
void render_shader(const Shader& shader, float alpha, const Matrix& ctm, Picture& out) {
  if (const ShaderKernel* kernel = shader.as_kernel()) {
    const auto to_local = ctm.invert();
    if (!to_local) return;  // a collapsed transform shades nothing
    kernel->shade(*to_local, out.rect, out.pixels.data(), static_cast<std::size_t>(out.rect.width()));
    if (alpha < 1) {
      for (Pixel& p : out.pixels) p = float4_to_pixel(pixel_to_float4(p) * std::max(alpha, 0.0f));
    }
    return;
  }
  CairoSurfacePtr surface = picture_surface(out);
  CairoPtr cr(cairo_create(surface.get()));
  const cairo_matrix_t m = to_cairo(ctm);
  cairo_set_matrix(cr.get(), &m);
  CairoPatternPtr pattern = make_pattern(shader);
  cairo_set_source(cr.get(), pattern.get());
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_paint_with_alpha(cr.get(), std::clamp(alpha, 0.0f, 1.0f));
  cairo_surface_flush(surface.get());
}

// Fills `parts` of a picture with a kernel under `ctm`, scaled by `alpha`; the parts are shaded side by side.
void shade_parts(const ShaderKernel& kernel, float alpha, const Matrix& ctm, std::span<const IRect> parts,
                 Picture& out) {
  const auto to_local = ctm.invert();
  const auto stride = static_cast<std::size_t>(out.rect.width());
  run_parts(parts.size(), [&](std::size_t i) {
    const IRect& part = parts[i];
    Pixel* first = out.row(part.top) + (part.left - out.rect.left);
    if (!to_local) {
      // A collapsed transform shades nothing.
      for (std::int32_t y = part.top; y < part.bottom; ++y)
        std::fill_n(out.row(y) + (part.left - out.rect.left), part.width(), Pixel{0});
      return;
    }
    kernel.shade(*to_local, part, first, stride);
    if (alpha < 1) {
      for (std::int32_t y = part.top; y < part.bottom; ++y) {
        Pixel* row = out.row(y) + (part.left - out.rect.left);
        for (Pixel& p : std::span(row, static_cast<std::size_t>(part.width())))
          p = float4_to_pixel(pixel_to_float4(p) * std::max(alpha, 0.0f));
      }
    }
  });
}

// The coverage a per-pixel draw blends through: worked out ahead, kept from an earlier draw, or worked
// out now; none for a draw of the whole clip.
struct DrawCoverage {
  std::optional<Mask> drawn;  // worked out for this draw alone
  std::shared_ptr<const KeptCoverage> kept;
  const PreparedCoverage* prepared = nullptr;

  const Mask* mask() const {
    if (prepared) return &prepared->mask;
    if (kept) return &kept->mask;
    return drawn ? &*drawn : nullptr;
  }
  // Only the covered parts of the region are shaded and blended: a few shapes far apart span much more
  // than they cover.
  std::vector<IRect> parts(const IRect& region) const {
    if (kept) return kept->parts;
    if (prepared) return prepared->parts;
    if (drawn) return covered_parts(*drawn, region);
    return {region};
  }
};

DrawCoverage coverage_of(const Path* path, const Paint& paint, const Matrix& ctm, const IRect& region, float sigma,
                         std::int64_t budget, const PreparedCoverage* prepared) {
  DrawCoverage coverage;
  if (!path) return coverage;
  if (prepared && prepared->region == region) {
    coverage.prepared = prepared;
    return coverage;
  }
  const auto work_out = [&] { return shape_coverage(*path, paint, ctm, region, sigma, budget); };
  const bool many_verbs = path->verbs().size() >= CoverageCache::kMinVerbs;
  CoverageCache* cache = many_verbs ? CoverageCache::of_this_thread() : nullptr;
  // A blur worked out at a reduced size costs far more than comparing the shape.
  LastBlurredCoverage* last =
      !many_verbs && blur_reduction(sigma) > 1 ? LastBlurredCoverage::of_this_thread() : nullptr;
  if (!cache && !last) {
    coverage.drawn = work_out();
    return coverage;
  }
  CoverageCache::Key key{ShapeKey::of(*path, paint, ctm), region, sigma, budget};
  const auto with_parts = [&](Mask mask) {
    std::vector<IRect> parts = covered_parts(mask, region);
    return KeptCoverage{std::move(mask), std::move(parts)};
  };
  if (last) {
    coverage.kept = last->find(key);
    if (!coverage.kept) coverage.kept = last->keep(std::move(key), with_parts(work_out()));
    return coverage;
  }
  coverage.kept = cache->find(key);
  if (!coverage.kept && cache->admits(key)) {
    Mask mask = work_out();
    if (cache->fits(mask)) {
      coverage.kept = cache->keep(std::move(key), with_parts(std::move(mask)));
    } else {
      coverage.drawn = std::move(mask);
    }
  }
  if (!coverage.kept && !coverage.drawn) coverage.drawn = work_out();
  return coverage;
}

// The source a shader paints for the blend of `job`: a picture's own pixels read in place, or a picture
// shaded for the draw (returned, its rows in `job`). The paint's alpha scales the source in the blend
// itself, except for a blender, which sees the source as it is.
std::optional<Picture> shade_source(const Shader& shader, const ShaderKernel* kernel, float alpha, const Matrix& ctm,
                                    std::span<const IRect> parts, BlendJob& job) {
  const IRect& region = job.region;
  const float shaded_alpha = job.blender ? alpha : 1.0f;
  job.source_scale = job.blender ? 1.0f : alpha;
  job.source = job.blender && alpha < 1 ? std::nullopt : picture_in_place(shader, ctm, region);
  if (job.source) return std::nullopt;
  // A picture on whole pixels that the region reaches past is copied with its edges clamped, not sampled
  // through Cairo.
  std::optional<Picture> source = shaded_alpha >= 1 ? clamped_picture(shader, ctm, region) : std::nullopt;
  if (!source && kernel) {
    // Every pixel the blend reads is shaded, so the rest need not be cleared.
    source = Picture{region, Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(region.width()) *
                                                                static_cast<std::size_t>(region.height()))};
    shade_parts(*kernel, shaded_alpha, ctm, parts, *source);
  } else if (!source) {
    source = blank_picture(region);
    render_shader(shader, shaded_alpha, ctm, *source);
  }
  job.source = SourceRows{source->pixels.data(), static_cast<std::size_t>(region.width()), region.left, region.top};
  return source;
}

// The blend staged on a copy of the target's pixels (which the parts left out keep), then drawn through
// Cairo, which applies the clip's coverage.
void blend_through_clip(cairo_t* cr, const BlendJob& job, std::span<const IRect> parts, const Target& target) {
  const IRect& region = job.region;
  Picture staged{region, Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(region.width()) *
                                                            static_cast<std::size_t>(region.height()))};
  ScratchGuard<Pixel> staged_back(staged.pixels);
  for (std::int32_t y = region.top; y < region.bottom; ++y) {
    std::memcpy(staged.row(y), target.at(region.left, y), static_cast<std::size_t>(region.width()) * sizeof(Pixel));
  }
  blend_rows(job, parts, target, &staged);
  CairoSurfacePtr staged_surface = picture_surface(staged);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, staged_surface.get(), 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_rectangle(cr, region.left, region.top, region.width(), region.height());
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace

void Canvas::composite_per_pixel(const Path* path, const Paint& paint, const detail::PreparedCoverage* prepared) {
  cairo_t* cr = context_->cr.get();
  const Matrix ctm = total_matrix();
  const Target target = current_target(cr);
  const auto clip = clip_extents(cr);
  if (!clip) return;
  const float sigma = mask_sigma(paint, ctm, sigma_cap(width_, height_));
  const auto region = composite_region(*clip, target.bounds, path, paint, ctm, sigma);
  if (!region) return;
  const float alpha = std::clamp(paint.color.a, 0.0f, 1.0f);

  // A pixel kernel filling whole pixels with Src shades straight into the target.
  const ShaderKernel* kernel = paint.shader ? paint.shader->as_kernel() : nullptr;
  if (kernel && !path && clip_is_rect_ && paint.blend_mode == BlendMode::Src && !paint.blender && alpha >= 1) {
    if (const auto to_local = ctm.invert()) {
      kernel->shade(*to_local, *region, target.at(region->left, region->top), target.stride);
      cairo_surface_mark_dirty_rectangle(target.surface, region->left + target.ox, region->top + target.oy,
                                         region->width(), region->height());
    }
    return;
  }

  BlendJob job;
  job.region = *region;
  job.mode = paint.blend_mode;
  job.blender = paint.blender ? paint.blender->get() : nullptr;
  job.color = premultiply({paint.color.r, paint.color.g, paint.color.b, alpha});

  DrawCoverage coverage = coverage_of(path, paint, ctm, *region, sigma, scratch_budget(width_, height_), prepared);
  std::vector<std::uint8_t> no_mask;
  ScratchGuard<std::uint8_t> mask_back(coverage.drawn ? coverage.drawn->data : no_mask);
  job.mask = coverage.mask();
  const std::vector<IRect> parts = coverage.parts(*region);
  if (parts.empty()) return;

  std::optional<Picture> source;
  if (paint.shader) source = shade_source(*paint.shader, kernel, alpha, ctm, parts, job);
  std::vector<Pixel> no_source;
  ScratchGuard<Pixel> source_back(source ? source->pixels : no_source);

  // With a clip of whole pixels the result goes straight into the target.
  if (!clip_is_rect_) {
    const std::optional<std::vector<IRect>> boxes = whole_pixel_boxes(clips_);
    if (!boxes) return blend_through_clip(cr, job, parts, target);
    std::vector<IRect> through;
    for (const IRect& part : parts) {
      for (const IRect& box : *boxes) {
        if (const auto i = part.intersect(box)) through.push_back(*i);
      }
    }
    if (through.empty()) return;
    blend_rows(job, through, target, nullptr);
    cairo_surface_mark_dirty_rectangle(target.surface, region->left + target.ox, region->top + target.oy,
                                       region->width(), region->height());
    return;
  }
  blend_rows(job, parts, target, nullptr);
  cairo_surface_mark_dirty_rectangle(target.surface, region->left + target.ox, region->top + target.oy, region->width(),
                                     region->height());
}

}  // namespace tessaly::canvas
