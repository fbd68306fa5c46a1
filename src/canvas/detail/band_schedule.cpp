// Draws spread over the thread pool: in bands of rows, and apart where they do not overlap.

#include "canvas/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/detail/cairo_draw.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/draw_target.hpp"

namespace tessaly::canvas {

using namespace detail;  // NOLINT(google-build-using-namespace): the canvas's own internals

namespace {

// A context of its own over the target's pixels in `rows`, placed at their device rows and clipped to
// them, drawing under `m`; with its clip's record.
struct BandContext {
  CairoSurfacePtr surface;
  CairoPtr cr;
  ClipRecord clip;
};

BandContext band_context(const Target& target, const IRect& rows, const cairo_matrix_t& m) {
  CairoSurfacePtr surface(cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(target.at(target.bounds.left, rows.top)), CAIRO_FORMAT_ARGB32,
      target.bounds.width(), rows.height(), static_cast<int>(target.stride * sizeof(Pixel))));
  cairo_surface_set_device_offset(surface.get(), -target.bounds.left, -rows.top);
  CairoPtr cr(cairo_create(surface.get()));
  const ClipRecord clip = device_clip(cr.get(), rows);
  apply_clip(cr.get(), clip);
  cairo_set_matrix(cr.get(), &m);
  return {std::move(surface), std::move(cr), clip};
}

// A fill is cut into bands when it reaches at least this many rows and pixels: below, one band's own
// context and scan of the path cost more than the rows it takes off the others.
constexpr std::int32_t kBandedFillRows = 64;
constexpr std::int64_t kBandedFillPixels = std::int64_t{1} << 17;

}  // namespace

void Canvas::draw_in_bands(const std::function<void(Canvas& band, std::int32_t top, std::int32_t bottom)>& draw) {
  before_change();
  cairo_t* cr = context_->cr.get();
  const Target target = current_target(cr);
  const std::optional<IRect> rows =
      clip_rect_ ? clip_rect_->intersect(target.bounds) : std::optional<IRect>(target.bounds);
  if (!fast_path_open(FastPathTarget::OwnContexts)) {
    draw(*this, target.bounds.top, target.bounds.bottom);
    return;
  }
  if (!rows) return;
  const cairo_matrix_t m = to_cairo(total_matrix());
  run_bands(cut_context_bands(rows->top, rows->bottom), [&](std::int32_t, std::int32_t top, std::int32_t bottom) {
    const IRect band_rows{rows->left, top, rows->right, bottom};
    BandContext context = band_context(target, band_rows, m);
    Canvas band(width_, height_, std::make_unique<detail::CanvasContext>(detail::CanvasContext{std::move(context.cr)}));
    band.clip_rect_ = band_rows;
    band.clips_.push_back(context.clip);
    draw(band, top, bottom);
    cairo_surface_flush(context.surface.get());
  });
  cairo_surface_mark_dirty_rectangle(target.surface, rows->left + target.ox, rows->top + target.oy, rows->width(),
                                     rows->height());
}

bool Canvas::fill_in_bands(const Path& path, const Paint& paint) {
  // A picture through a shape, as a caption's letters show the frame: Cairo fetches and filters each pixel
  // of it. A colour's fill costs Cairo less than the bands themselves, and a rectangle's picture is laid
  // here on the pool already. Source over is bounded by the shape: the rows it reaches are the only ones
  // it can change.
  const ImageShader* picture = paint.shader ? paint.shader->as_image() : nullptr;
  if (!picture || path.plain_rect() || path.is_inverse_fill() || paint.style != PaintStyle::Fill ||
      paint.blend_mode != BlendMode::SrcOver || !fast_path_open(FastPathTarget::CurrentTarget) || layer_open()) {
    return false;
  }
  const Matrix ctm = total_matrix();
  // Only a picture on whole pixels, as the frame is under a caption: Cairo's filtered sampling of a scaled
  // picture rounds a band's first row apart from the same row drawn after the one above it.
  const Matrix to_device = ctm * picture->local_matrix;
  if (!to_device.is_scale_translate() || to_device.sx != 1 || to_device.sy != 1 ||
      to_device.tx != std::round(to_device.tx) || to_device.ty != std::round(to_device.ty)) {
    return false;
  }
  cairo_t* cr = context_->cr.get();
  const Target target = current_target(cr);
  // A pixel of margin: anti-aliasing reaches the pixels a shape's edge passes through.
  const std::optional<IRect> reach = IRect::round_out(ctm.map_rect(path.bounds()).outset(1, 1));
  const std::optional<IRect> within = clip_rect_ ? clip_rect_->intersect(target.bounds) : target.bounds;
  if (!reach || !within) return false;
  const std::optional<IRect> rows = reach->intersect(*within);
  if (!rows || rows->height() < kBandedFillRows ||
      static_cast<std::int64_t>(rows->width()) * rows->height() < kBandedFillPixels) {
    return false;
  }
  const cairo_matrix_t m = to_cairo(ctm);
  run_bands(cut_context_bands(rows->top, rows->bottom), [&](std::int32_t, std::int32_t top, std::int32_t bottom) {
    const BandContext context = band_context(target, IRect{within->left, top, within->right, bottom}, m);
    draw_on_cairo(context.cr.get(), &path, paint, ctm, true);
    cairo_surface_flush(context.surface.get());
  });
  cairo_surface_mark_dirty_rectangle(target.surface, rows->left + target.ox, rows->top + target.oy, rows->width(),
                                     rows->height());
  return true;
}

void Canvas::draw_apart(std::span<const Rect> reach, const std::function<void(Canvas& part, std::size_t index)>& draw) {
  const auto in_order = [&] {
    for (std::size_t i = 0; i < reach.size(); ++i) draw(*this, i);
  };
  if (reach.size() < 2 || !fast_path_open(FastPathTarget::OwnContexts)) return in_order();
  const Matrix ctm = total_matrix();
  std::vector<IRect> device;
  device.reserve(reach.size());
  for (const Rect& r : reach) {
    const Rect d = ctm.map_rect(r.sorted());
    if (!d.is_finite()) return in_order();
    // A pixel of margin all round: what a draw touches at a rectangle's rounded edges stays inside.
    const std::optional<IRect> box = IRect::round_out(d);
    if (!box) return in_order();
    device.push_back({box->left - 1, box->top - 1, box->right + 1, box->bottom + 1});
  }
  // Each draw goes in the wave after the last one holding an earlier draw it overlaps: the waves run one
  // after the other, the draws of a wave at once, and each pixel still gets its draws in order.
  std::vector<std::size_t> wave(device.size(), 0);
  std::size_t waves = 1;
  for (std::size_t i = 0; i < device.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (device[i].intersect(device[j])) wave[i] = std::max(wave[i], wave[j] + 1);
    waves = std::max(waves, wave[i] + 1);
  }
  if (waves == device.size()) return in_order();

  before_change();
  cairo_t* cr = context_->cr.get();
  const Target target = current_target(cr);
  const cairo_matrix_t m = to_cairo(ctm);
  const std::optional<IRect> clip = clip_rect_;
  const auto draw_part = [&](std::size_t i) {
    // The whole target again, at the same device coordinates, so that Cairo works each pixel out as it
    // would here.
    CairoSurfacePtr surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(target.base), CAIRO_FORMAT_ARGB32, target.bounds.width(),
        target.bounds.height(), static_cast<int>(target.stride * sizeof(Pixel))));
    cairo_surface_set_device_offset(surface.get(), target.ox, target.oy);
    CairoPtr part_cr(cairo_create(surface.get()));
    std::optional<detail::ClipRecord> part_clip;
    if (clip) {
      part_clip = device_clip(part_cr.get(), *clip);
      apply_clip(part_cr.get(), *part_clip);
    }
    cairo_set_matrix(part_cr.get(), &m);
    Canvas part(width_, height_, std::make_unique<detail::CanvasContext>(detail::CanvasContext{std::move(part_cr)}));
    part.clip_rect_ = clip;
    if (part_clip) part.clips_.push_back(*part_clip);
    draw(part, i);
    cairo_surface_flush(surface.get());
  };
  std::vector<std::size_t> members;
  for (std::size_t w = 0; w < waves; ++w) {
    members.clear();
    for (std::size_t i = 0; i < wave.size(); ++i)
      if (wave[i] == w) members.push_back(i);
    run_parts(members.size(), [&](std::size_t k) { draw_part(members[k]); });
  }
  cairo_surface_mark_dirty(target.surface);
}

}  // namespace tessaly::canvas
