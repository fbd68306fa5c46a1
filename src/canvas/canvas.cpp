/*
 * Keeps the transform, clip and layer state of a drawing and sends each draw to the code that can
 * make it exactly. The matrix lives in the Cairo context, while clips_, clip_is_rect_ and
 * clip_rect_ mirror the clip Cairo holds, so a change to one side must be made on the other. Saves
 * push the mirrored state on stack_ beside a cairo_save, and restore takes both back. The shape
 * calls build a path, or a clip for rectangles on whole pixels, and end in draw_shape.
 */
#include "canvas/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/draw_target.hpp"
#include "canvas/detail/masks.hpp"

// The state (matrix, clip stack, layers) and the dispatch of a draw; the engines it dispatches to live
// under detail/, each in a file named for what it does.

namespace tessaly::canvas {

using detail::cairo_operator_for;
using detail::CairoPatternPtr;
using detail::from_cairo;
using detail::to_cairo;

using namespace detail;  // NOLINT(google-build-using-namespace): the canvas's own internals

// ---- Canvas -----------------------------------------------------------------------------------------

Canvas::Canvas(std::int32_t width, std::int32_t height, std::unique_ptr<detail::CanvasContext> context)
    : width_(width), height_(height), context_(std::move(context)) {}

// Defaulted here because the header only declares CanvasContext, and the unique_ptr needs the
// complete type to delete it.
Canvas::~Canvas() = default;

// Relies on the simple state: clip_rect_ then stands for the whole clip, so one record replaces
// all earlier ones.
void Canvas::retarget(detail::CanvasContext context) {
  cairo_t* cr = context.cr.get();
  clips_.clear();
  if (clip_rect_) {
    clips_.push_back(device_clip(cr, *clip_rect_));
    apply_clip(cr, clips_.back());
  }
  cairo_matrix_t m;
  // The matrix must be read from the old context before the move below replaces it.
  cairo_get_matrix(context_->cr.get(), &m);
  cairo_set_matrix(cr, &m);
  *context_ = std::move(context);
}

std::int32_t Canvas::save() {
  // The hook may retarget the canvas, which is allowed only while stack_ is empty, so it runs
  // before the push.
  before_change();
  const std::int32_t count = save_count();
  stack_.push_back({false, clips_.size(), std::nullopt, clip_is_rect_, clip_rect_});
  cairo_save(context_->cr.get());
  return count;
}

std::int32_t Canvas::save_layer(std::optional<Rect> bounds, const Paint* paint) {
  before_change();
  const std::int32_t count = save_count();
  // The clip count is taken before the bounds clip is added, so restore drops that clip with the
  // layer.
  stack_.push_back(
      {true, clips_.size(), paint ? std::optional<Paint>(*paint) : std::nullopt, clip_is_rect_, clip_rect_});
  cairo_t* cr = context_->cr.get();
  cairo_save(cr);
  if (bounds) {
    // Layer bounds work on whole device pixels.
    const auto device = IRect::round_out(total_matrix().map_rect(bounds->sorted()));
    // Bounds that map to no valid rectangle become an empty clip, so the layer shows nothing
    // rather than being unlimited.
    const IRect r = within_cairo_range(device.value_or(IRect{}));
    clips_.push_back(device_clip(cr, r));
    apply_clip(cr, clips_.back());
    if (clip_is_rect_) {
      clip_rect_ = clip_rect_ ? clip_rect_->intersect(r).value_or(IRect{}) : r;
    }
  }
  // Pushed after the bounds clip, so the group need only be as large as the clipped area.
  cairo_push_group(cr);
  return count;
}

void Canvas::restore() {
  if (stack_.empty()) return;
  // The record leaves the stack before blending, as the blend may itself call save and restore and
  // must find a balanced stack.
  SaveRecord record = std::move(stack_.back());
  stack_.pop_back();
  cairo_t* cr = context_->cr.get();
  // The layer is blended through the clip of its start.
  clip_is_rect_ = record.clip_is_rect;
  clip_rect_ = record.clip_rect;
  clips_.erase(clips_.begin() + static_cast<std::ptrdiff_t>(std::min(record.clip_count, clips_.size())), clips_.end());
  if (record.layer) {
    CairoPatternPtr layer(cairo_pop_group(cr));
    const Paint paint = record.layer_paint.value_or(Paint{});
    const float alpha = std::clamp(paint.color.a, 0.0f, 1.0f);
    const auto op = cairo_operator_for(paint.blend_mode);
    // Cairo can blend the layer only if a single operator matches the mode and no blender is set.
    if (!paint.blender && op) {
      cairo_save(cr);
      cairo_set_source(cr, layer.get());
      cairo_set_operator(cr, *op);
      cairo_paint_with_alpha(cr, alpha);
      cairo_restore(cr);
    } else {
      // Our own compositing: the layer's picture as the source of a draw over its extent.
      cairo_surface_t* group = nullptr;
      cairo_pattern_get_surface(layer.get(), &group);
      // Pending drawing must reach the image's memory before its bytes are read.
      cairo_surface_flush(group);
      double dx = 0, dy = 0;
      // The offset is the negated device position of the group: an offset of (-40, -25) puts the
      // picture's left at 40 and top at 25.
      cairo_surface_get_device_offset(group, &dx, &dy);
      Picture picture = blank_picture(
          IRect::from_xywh(static_cast<std::int32_t>(-std::lround(dx)), static_cast<std::int32_t>(-std::lround(dy)),
                           cairo_image_surface_get_width(group), cairo_image_surface_get_height(group)));
      const auto* data = reinterpret_cast<const Pixel*>(cairo_image_surface_get_data(group));
      // Cairo gives the stride in bytes; dividing by 4 counts it in pixels for the pointer
      // arithmetic below.
      const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(group)) / 4;
      for (std::int32_t y = 0; y < picture.rect.height(); ++y) {
        std::memcpy(picture.row(picture.rect.top + y), data + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(picture.rect.width()) * sizeof(Pixel));
      }
      blend_picture_on(std::move(picture.pixels), picture.rect, paint, alpha, "Blending a layer");
    }
  }
  // Matches the cairo_save of save or save_layer and brings back matrix and clip; until here the
  // layer's bounds still clip the blend.
  cairo_restore(cr);
}

void Canvas::blend_picture_on(std::vector<Pixel> pixels, const IRect& where, const Paint& paint, float alpha,
                              std::string_view what) {
  // Decal leaves everything outside the picture transparent, and Nearest at a whole-pixel offset
  // takes each pixel unchanged.
  auto shader = Shader::image(Image::from_pixels(where.width(), where.height(), std::move(pixels), give_back),
                              TileMode::Decal, TileMode::Decal, FilterMode::Nearest,
                              Matrix::translate(static_cast<float>(where.left), static_cast<float>(where.top)));
  if (!shader) {
    if (!where.is_empty()) log_skipped_draw(what, shader.error());
    return;
  }
  Paint composite;
  // White leaves the picture's colours alone, so only alpha scales it.
  composite.color = {1, 1, 1, alpha};
  composite.blend_mode = paint.blend_mode;
  composite.blender = paint.blender;
  composite.shader = std::move(*shader);
  cairo_t* cr = context_->cr.get();
  cairo_save(cr);
  // The rectangle is already in device pixels, so the user's matrix must not move it again.
  cairo_identity_matrix(cr);
  if (!fill_pixel_rect(where.to_rect(), composite)) {
    Path area;
    area.add_rect(where.to_rect());
    draw_shape(&area, composite);
  }
  cairo_restore(cr);
}

// A negative count acts as 0, and a count at or above the current depth does nothing. From depth
// 3, a count of 1 restores twice.
void Canvas::restore_to_count(std::int32_t count) {
  while (save_count() > std::max(count, 0)) restore();
}

// Acts on local coordinates before the existing matrix: after scale(2, 2), translate(10, 0) moves
// 20 device pixels. Matrix changes need no before_change, since retarget copies the matrix.
void Canvas::translate(float dx, float dy) { cairo_translate(context_->cr.get(), dx, dy); }
void Canvas::scale(float sx, float sy) { cairo_scale(context_->cr.get(), sx, sy); }
void Canvas::rotate(float degrees) { concat(Matrix::rotate_deg(degrees)); }
void Canvas::rotate(float degrees, float px, float py) { concat(Matrix::rotate_deg(degrees, px, py)); }

void Canvas::concat(const Matrix& m) {
  const cairo_matrix_t cm = to_cairo(m);
  cairo_transform(context_->cr.get(), &cm);
}

void Canvas::set_matrix(const Matrix& m) {
  const cairo_matrix_t cm = to_cairo(m);
  cairo_set_matrix(context_->cr.get(), &cm);
}

Matrix Canvas::total_matrix() const {
  cairo_matrix_t m;
  cairo_get_matrix(context_->cr.get(), &m);
  return from_cairo(m);
}

void Canvas::clip_rect(const Rect& rect, ClipOp op, bool anti_alias) {
  const Matrix ctm = total_matrix();
  // This branch skips before_change because a whole-pixel clip leaves a simple state simple.
  // Scaled by 1.5, an edge at 10 lands on 15 and qualifies, while one at 5 lands on 7.5 and goes
  // through clip_path.
  if (op == ClipOp::Intersect && ctm.is_scale_translate()) {
    const Rect d = ctm.map_rect(rect.sorted());
    // A clip on whole device pixels is the same whatever the anti-aliasing.
    if (d.is_finite() && d.left == std::floor(d.left) && d.top == std::floor(d.top) && d.right == std::floor(d.right) &&
        d.bottom == std::floor(d.bottom)) {
      const IRect r = within_cairo_range(IRect::round_out(d).value_or(IRect{}));
      cairo_t* cr = context_->cr.get();
      clips_.push_back(device_clip(cr, r));
      apply_clip(cr, clips_.back());
      // Rectangles that do not meet give an empty IRect, not nullopt, which would mean the whole
      // target. After a path clip, clip_rect_ no longer describes the clip and is left alone.
      if (clip_is_rect_) clip_rect_ = clip_rect_ ? clip_rect_->intersect(r).value_or(IRect{}) : r;
      return;
    }
  }
  Path path;
  path.add_rect(rect.sorted());
  clip_path(path, op, anti_alias);
}

void Canvas::clip_path(const Path& path, ClipOp op, bool anti_alias) {
  // Must come before clip_is_rect_ is cleared, as retarget could not carry a path clip over.
  before_change();
  cairo_t* cr = context_->cr.get();
  clip_is_rect_ = false;
  // The matrix is kept with the path because later transforms must not change where this clip
  // lies.
  clips_.push_back({std::nullopt, path, matrix_of(cr), op, anti_alias});
  apply_clip(cr, clips_.back());
}

std::optional<IRect> Canvas::device_clip_bounds() const {
  auto clip = clip_extents(context_->cr.get());
  if (!clip) return std::nullopt;
  return clip->intersect(current_target(context_->cr.get()).bounds);
}

void Canvas::draw_paint(const Paint& paint) { draw_shape(nullptr, paint); }

void Canvas::draw_color(Color4f color, BlendMode mode) {
  Paint paint;
  paint.color = color;
  paint.blend_mode = mode;
  draw_paint(paint);
}

// The tests match those of clip_rect, so the clip below takes its whole-pixel branch. Strokes and
// filters are refused because they can reach outside the rectangle or alter its coverage.
bool Canvas::fill_pixel_rect(const Rect& rect, const Paint& paint) {
  if (paint.style != PaintStyle::Fill || paint.mask_filter || paint.image_filter) return false;
  const Matrix ctm = total_matrix();
  if (!ctm.is_scale_translate()) return false;
  const Rect d = ctm.map_rect(rect.sorted());
  if (!d.is_finite() || d.left != std::floor(d.left) || d.top != std::floor(d.top) || d.right != std::floor(d.right) ||
      d.bottom != std::floor(d.bottom)) {
    return false;
  }
  save();
  clip_rect(rect);
  draw_paint(paint);
  restore();
  return true;
}

void Canvas::draw_rect(const Rect& rect, const Paint& paint) {
  if (fill_pixel_rect(rect, paint)) return;
  Path path;
  path.add_rect(rect.sorted());
  draw_shape(&path, paint);
}

void Canvas::draw_round_rect(const Rect& rect, float rx, float ry, const Paint& paint) {
  Path path;
  path.add_round_rect(rect, rx, ry);
  draw_shape(&path, paint);
}

void Canvas::draw_oval(const Rect& oval, const Paint& paint) {
  Path path;
  path.add_oval(oval);
  draw_shape(&path, paint);
}

void Canvas::draw_circle(float cx, float cy, float radius, const Paint& paint) {
  Path path;
  path.add_circle(cx, cy, radius);
  if (!path.is_empty()) draw_shape(&path, paint);
}

void Canvas::draw_path(const Path& path, const Paint& paint) { draw_shape(&path, paint); }
void Canvas::draw_discs(std::span<const Disc> discs, const Paint& paint) {
  if (discs.empty()) return;
  // A false return means nothing was drawn, so the loop cannot draw a disc twice.
  if (rasterize_discs(discs, paint)) return;
  Paint p = paint;
  for (const Disc& d : discs) {
    // Replaces the paint's colour, alpha included; its other settings apply to each disc.
    p.color = d.color;
    draw_circle(d.x, d.y, d.radius, p);
  }
}

void Canvas::draw_image(const Image& image, float x, float y, FilterMode filter, const Paint* paint) {
  draw_image_rect(image, image.bounds().to_rect(),
                  Rect::from_xywh(x, y, static_cast<float>(image.width()), static_cast<float>(image.height())), filter,
                  paint);
}

void Canvas::draw_image_rect(const Image& image, const Rect& src, const Rect& dst, FilterMode filter,
                             const Paint* paint) {
  // Also keeps the scale below from dividing by a zero width or height.
  if (image.is_empty() || src.is_empty() || dst.is_empty()) return;
  // Read from right to left: move src to the origin, scale, move to dst. With src from x 10 to 30
  // and dst from 100 to 140, x 15 becomes 5, then 10, then 110.
  const Matrix local = Matrix::translate(dst.left, dst.top) *
                       Matrix::scale(dst.width() / src.width(), dst.height() / src.height()) *
                       Matrix::translate(-src.left, -src.top);
  // Clamp repeats the image's border pixels, so filtering at its edges does not mix in
  // transparency.
  auto shader = Shader::image(image, TileMode::Clamp, TileMode::Clamp, filter, local);
  if (!shader) {
    log_skipped_draw("Drawing a picture", shader.error());
    return;
  }
  Paint p = paint ? *paint : Paint{};
  // A picture ignores the paint's colour but keeps its alpha.
  p.color = {1, 1, 1, p.color.a};
  p.shader = std::move(*shader);
  p.style = PaintStyle::Fill;
  if (fill_pixel_rect(dst, p)) return;
  Path path;
  path.add_rect(dst);
  draw_shape(&path, p);
}

void Canvas::draw_text(std::string_view utf8, float x, float y, const Font& font, const Paint& paint) {
  const Path path = font.text_path(utf8, x, y);
  // Text without outlines, such as an empty string, ends here.
  if (path.is_empty()) return;
  Paint p = paint;
  p.anti_alias = true;
  draw_shape(&path, p);
}

void Canvas::draw_shape(const Path* path, const Paint& paint) {
  // Runs before any of the three ways writes, so the owner can move the pixels first.
  before_change();
  // Tested first because the filter needs the finished draw as its input, whichever way could draw
  // the shape.
  if (paint.image_filter) {
    draw_filtered(path, paint);
  } else if (cairo_draws_exactly(path, paint)) {
    draw_with_cairo(path, paint);
  } else {
    composite_per_pixel(path, paint);
  }
}

// After a plain save, CurrentTarget stays open but OwnContexts closes, as state_is_simple needs an
// empty stack_.
bool Canvas::fast_path_open(FastPathTarget target) const {
  if (!clip_is_rect_ || !total_matrix().is_scale_translate()) return false;
  return target == FastPathTarget::CurrentTarget || state_is_simple();
}

bool Canvas::layer_open() const {
  // Looks at the whole stack, since a plain save made inside a layer still draws into that layer.
  return std::any_of(stack_.begin(), stack_.end(), [](const SaveRecord& r) { return r.layer; });
}

}  // namespace tessaly::canvas
