// Draws through an image filter: the draw into a scratch picture, the filters, then the blend.

#include "canvas/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/blur.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/color_matrix_rows.hpp"
#include "canvas/detail/composite_rows.hpp"
#include "canvas/detail/draw_target.hpp"
#include "canvas/detail/masks.hpp"
#include "canvas/scratch.hpp"
#include "core/overloaded.hpp"

namespace tessaly::canvas {

using namespace detail;  // NOLINT(google-build-using-namespace): the canvas's own internals

namespace {

void apply_color_matrix(const ColorMatrix& m, Picture& picture) {
  const IRect& rect = picture.rect;
  run_in_bands(rect.top, rect.bottom, {.per_row = rect.width() * kBlendPixel, .per_band = 0, .rows_together = 1},
               [&](std::int32_t top, std::int32_t bottom) {
                 detail::color_matrix_row(
                     m, picture.row(top),
                     static_cast<std::size_t>(bottom - top) * static_cast<std::size_t>(rect.width()));
               });
}

// How far the filters of a chain reach for input beyond what they output, in device pixels.
std::int32_t filter_margin(const ImageFilter& filter, const Matrix& ctm, float cap) {
  std::int32_t margin = 0;
  for (const ImageFilter* f = &filter; f;) {
    f = std::visit(
        core::Overloaded{[&](const ImageFilter::Blur& b) -> const ImageFilter* {
                           margin += std::max(blur_reach(device_sigma(b.sigma_x, ctm.mean_scale(), cap)),
                                              blur_reach(device_sigma(b.sigma_y, ctm.mean_scale(), cap))) +
                                     1;
                           return b.input.get();
                         },
                         [](const ImageFilter::ColorFilter& c) -> const ImageFilter* { return c.input.get(); },
                         [](const ImageFilter::ImageSource&) -> const ImageFilter* { return nullptr; }},
        f->node());
  }
  return margin;
}

// Blurs a picture in place; a Decal blur first grows it by the blur's reach, into transparency.
Picture blur_picture(Picture in, const ImageFilter::Blur& blur, const Matrix& ctm, float cap, std::int64_t budget) {
  if (in.rect.is_empty()) return in;
  const float sx = device_sigma(blur.sigma_x, ctm.mean_scale(), cap),
              sy = device_sigma(blur.sigma_y, ctm.mean_scale(), cap);
  if (blur.tile == TileMode::Decal) {
    const std::int32_t reach = std::max(blur_reach(sx), blur_reach(sy));
    Picture out = blank_picture(grow_within(in.rect, reach, budget));
    for (std::int32_t y = in.rect.top; y < in.rect.bottom; ++y) {
      std::memcpy(out.row(y) + (in.rect.left - out.rect.left), in.row(y),
                  static_cast<std::size_t>(in.rect.width()) * sizeof(Pixel));
    }
    Scratch<Pixel>::give(std::move(in.pixels));
    in = std::move(out);
  }
  gaussian_blur(in.pixels.data(), in.rect.width(), in.rect.height(), static_cast<std::size_t>(in.rect.width()), sx, sy,
                blur.tile);
  return in;
}

// The picture's pixels when a source lands on whole device pixels one to one, from within the image:
// every filter then samples pixel centres exactly, so the rows are copied across the pool.
std::optional<Picture> copied_image_source(const ImageFilter::ImageSource& source, const Matrix& ctm,
                                           const IRect& limit) {
  const Rect& src = source.src;
  const Rect& dst = source.dst;
  auto whole = [](float v) { return std::isfinite(v) && v == std::floor(v); };
  if (!ctm.is_translate() || !whole(ctm.tx) || !whole(ctm.ty) || src.width() != dst.width() ||
      src.height() != dst.height() || !whole(dst.left) || !whole(dst.top) || !whole(dst.right) || !whole(dst.bottom) ||
      !whole(src.left) || !whole(src.top)) {
    return std::nullopt;
  }
  const auto device = IRect::round_out(dst.offset(ctm.tx, ctm.ty));
  if (!device) return std::nullopt;
  const IRect rect = device->intersect(limit).value_or(IRect{});
  if (rect.is_empty()) return std::nullopt;
  // Device pixel (x, y) shows image pixel (x - ox, y - oy).
  const double fx = static_cast<double>(dst.left) + ctm.tx - src.left,
               fy = static_cast<double>(dst.top) + ctm.ty - src.top;
  if (std::abs(fx) > 1e9 || std::abs(fy) > 1e9) return std::nullopt;
  const auto ox = static_cast<std::int64_t>(fx), oy = static_cast<std::int64_t>(fy);
  const Image& image = source.image;
  if (rect.left - ox < 0 || rect.top - oy < 0 || rect.right - ox > image.width() || rect.bottom - oy > image.height()) {
    return std::nullopt;
  }
  Picture out{rect, Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(rect.width()) *
                                                       static_cast<std::size_t>(rect.height()))};
  const auto width = static_cast<std::size_t>(rect.width());
  run_in_bands(rect.top, rect.bottom, {.per_row = rect.width() * kScanPixel, .per_band = 0, .rows_together = 1},
               [&](std::int32_t top, std::int32_t bottom) {
                 for (std::int32_t y = top; y < bottom; ++y) {
                   const auto at = static_cast<std::size_t>(y - oy) * static_cast<std::size_t>(image.width()) +
                                   static_cast<std::size_t>(rect.left - ox);
                   std::memcpy(out.row(y), &image.pixels()[at], width * sizeof(Pixel));
                 }
               });
  return out;
}

// The picture an image-source filter draws, within `limit`.
Picture render_image_source(const ImageFilter::ImageSource& source, const Matrix& ctm, const IRect& limit) {
  if (auto copied = copied_image_source(source, ctm, limit)) return std::move(*copied);
  const Rect dst = ctm.map_rect(source.dst);
  Picture out = blank_picture(IRect::round_out(dst).value_or(IRect{}).intersect(limit).value_or(IRect{}));
  if (out.rect.is_empty()) return out;
  const Matrix local =
      Matrix::translate(source.dst.left, source.dst.top) *
      Matrix::scale(source.dst.width() / source.src.width(), source.dst.height() / source.src.height()) *
      Matrix::translate(-source.src.left, -source.src.top);
  auto shader = Shader::image(source.image, TileMode::Clamp, TileMode::Clamp, source.filter, local);
  if (!shader) {
    log_skipped_draw("Drawing a picture filter's source", shader.error());
    return out;
  }
  CairoSurfacePtr surface = picture_surface(out);
  CairoPtr cr(cairo_create(surface.get()));
  const cairo_matrix_t m = to_cairo(ctm);
  cairo_set_matrix(cr.get(), &m);
  CairoPatternPtr pattern = make_pattern(*shader);
  cairo_set_source(cr.get(), pattern.get());
  cairo_rectangle(cr.get(), source.dst.left, source.dst.top, source.dst.width(), source.dst.height());
  cairo_fill(cr.get());
  cairo_surface_flush(surface.get());
  return out;
}

// The rows of a picture that a filtered draw's content copies one to one over `area`: an opaque fill with
// a picture shader, of everything or of a rectangle on whole device pixels, with nothing that changes
// pixels (a mask filter, a translucent paint). Nullopt when the content must be drawn.
std::optional<SourceRows> content_in_place(const Path* path, const Paint& paint, const Matrix& ctm, const IRect& area) {
  if (area.is_empty() || !paint.shader || paint.style != PaintStyle::Fill || paint.mask_filter ||
      !(paint.color.a >= 1)) {
    return std::nullopt;
  }
  if (path) {
    const std::optional<Rect> rect = path->plain_rect();
    if (path->is_inverse_fill() || !rect || !ctm.is_scale_translate()) return std::nullopt;
    const Rect d = ctm.map_rect(*rect);
    const auto whole = IRect::round_out(d);
    if (!whole || whole->to_rect() != d || area.intersect(*whole) != area) return std::nullopt;
  }
  return picture_in_place(*paint.shader, ctm, area);
}

// A blur of `area` of a picture's own pixels into a new picture of the same size.
Picture blur_rows_of(const SourceRows& rows, const IRect& area, const ImageFilter::Blur& blur, const Matrix& ctm,
                     float cap) {
  const float sx = device_sigma(blur.sigma_x, ctm.mean_scale(), cap),
              sy = device_sigma(blur.sigma_y, ctm.mean_scale(), cap);
  const auto w = static_cast<std::size_t>(area.width());
  Picture out{area, Scratch<Pixel>::take_for_overwrite(w * static_cast<std::size_t>(area.height()))};
  gaussian_blur(rows.at(area.left, area.top), rows.stride, out.pixels.data(), w, area.width(), area.height(), sx, sy,
                blur.tile);
  return out;
}

bool holds(const IRect& outer, const IRect& inner) { return outer.intersect(inner) == inner; }

// A blur of a picture's own pixels (perhaps then through a colour matrix) drawn with Src inside a
// rectangular clip that holds all of it: the blur writes its result straight into the target, which the
// draw would only have copied it into. False when the draw is not that.
bool blur_into_target(const ImageFilter& filter, const Paint& paint, const std::optional<SourceRows>& rows,
                      const IRect& area, const IRect& clip, const Target& target, const Matrix& ctm, bool clip_is_rect,
                      float cap) {
  const ImageFilter* first = &filter;
  const ColorMatrix* matrix = nullptr;
  if (const auto* c = std::get_if<ImageFilter::ColorFilter>(&filter.node()); c && c->input) {
    matrix = &c->matrix;
    first = c->input.get();
  }
  const auto* blur = std::get_if<ImageFilter::Blur>(&first->node());
  if (!blur || blur->input || !rows || area.is_empty() || blur->tile == TileMode::Decal ||
      paint.blend_mode != BlendMode::Src || paint.blender || !clip_is_rect || !holds(clip, area) ||
      !holds(target.bounds, area)) {
    return false;
  }
  // The picture is never the target's own memory (a snapshot parts from its surface before any draw),
  // but an overlap would make the blur read what it wrote.
  const Pixel* src_begin = rows->at(area.left, area.top);
  const Pixel* src_end = rows->at(area.left, area.bottom - 1) + area.width();
  const Pixel* dst_begin = target.at(area.left, area.top);
  const Pixel* dst_end = target.at(area.left, area.bottom - 1) + area.width();
  if (src_begin < dst_end && dst_begin < src_end) return false;
  const float sx = device_sigma(blur->sigma_x, ctm.mean_scale(), cap),
              sy = device_sigma(blur->sigma_y, ctm.mean_scale(), cap);
  gaussian_blur(src_begin, rows->stride, target.at(area.left, area.top), target.stride, area.width(), area.height(), sx,
                sy, blur->tile);
  if (matrix) {
    run_in_bands(area.top, area.bottom, {.per_row = area.width() * kBlendPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t y = top; y < bottom; ++y)
                     detail::color_matrix_row(*matrix, target.at(area.left, y), static_cast<std::size_t>(area.width()));
                 });
  }
  cairo_surface_mark_dirty_rectangle(target.surface, area.left + target.ox, area.top + target.oy, area.width(),
                                     area.height());
  return true;
}

// The device pixels a filtered draw itself covers, within `limit`.
IRect filtered_content_area(const Path* path, const Paint& paint, const Matrix& ctm, const IRect& clip,
                            std::int32_t margin, std::int64_t budget, const IRect& limit, float cap) {
  IRect area = clip;
  if (path && !path->is_inverse_fill()) {
    // Exactly the shape's pixels: what lies beyond is the filter's tile mode's business.
    const float outset = paint_outset(paint, ctm) - 1 + 3 * mask_sigma(paint, ctm, cap);
    area = IRect::round_out(ctm.map_rect(path->bounds()).outset(outset, outset)).value_or(IRect{});
  } else {
    area = grow_within(clip, margin, budget);
  }
  return area.intersect(limit).value_or(IRect{});
}

// A copy of `area` of a picture's own pixels.
Picture copy_rows(const SourceRows& rows, const IRect& area) {
  Picture picture{area, Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(area.width()) *
                                                           static_cast<std::size_t>(area.height()))};
  for (std::int32_t y = area.top; y < area.bottom; ++y) {
    std::memcpy(picture.row(y), rows.at(area.left, y), static_cast<std::size_t>(area.width()) * sizeof(Pixel));
  }
  return picture;
}

}  // namespace

void Canvas::draw_filtered(const Path* path, const Paint& paint) {
  cairo_t* cr = context_->cr.get();
  const Matrix ctm = total_matrix();
  const Target target = current_target(cr);
  const auto clip = clip_extents(cr);
  if (!clip) return;
  const float cap = sigma_cap(width_, height_);
  const std::int64_t budget = scratch_budget(width_, height_);
  const std::int32_t margin = filter_margin(*paint.image_filter, ctm, cap);
  const IRect limit = grow_within(target.bounds, margin, budget);

  Paint content_paint = paint;
  content_paint.image_filter = nullptr;
  content_paint.blend_mode = BlendMode::SrcOver;
  content_paint.blender.reset();
  const IRect content_area = filtered_content_area(path, paint, ctm, *clip, margin, budget, limit, cap);
  // A picture's own pixels, when the draw would copy them one to one.
  const std::optional<SourceRows> content_rows = content_in_place(path, content_paint, ctm, content_area);

  // The draw itself, as the input of the first filter.
  auto render_content = [&]() -> Picture {
    if (content_rows) return copy_rows(*content_rows, content_area);
    Picture picture = blank_picture(content_area);
    if (picture.rect.is_empty()) return picture;
    CairoSurfacePtr surface = picture_surface(picture);
    Canvas scratch(
        picture.rect.width(), picture.rect.height(),
        std::make_unique<detail::CanvasContext>(detail::CanvasContext{CairoPtr(cairo_create(surface.get()))}));
    scratch.set_matrix(ctm);
    scratch.draw_shape(path, content_paint);
    cairo_surface_flush(surface.get());
    return picture;
  };
  auto evaluate = [&](auto&& self, const ImageFilter& filter) -> Picture {
    return std::visit(
        core::Overloaded{[&](const ImageFilter::Blur& b) {
                           // A blur that keeps the picture's size reads a picture's own pixels where they lie.
                           if (!b.input && content_rows && b.tile != TileMode::Decal)
                             return blur_rows_of(*content_rows, content_area, b, ctm, cap);
                           return blur_picture(b.input ? self(self, *b.input) : render_content(), b, ctm, cap, budget);
                         },
                         [&](const ImageFilter::ColorFilter& c) {
                           Picture in = c.input ? self(self, *c.input) : render_content();
                           apply_color_matrix(c.matrix, in);
                           return in;
                         },
                         [&](const ImageFilter::ImageSource& s) { return render_image_source(s, ctm, limit); }},
        filter.node());
  };

  if (blur_into_target(*paint.image_filter, paint, content_rows, content_area, *clip, target, ctm, clip_is_rect_,
                       cap)) {
    return;
  }
  Picture filtered = evaluate(evaluate, *paint.image_filter);
  if (filtered.rect.is_empty()) return;
  blend_picture_on(std::move(filtered.pixels), filtered.rect, paint, 1.0f, "Blending a filtered draw");
}

}  // namespace tessaly::canvas
