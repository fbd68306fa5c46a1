#include "canvas/canvas.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "canvas/blur.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/color_matrix_rows.hpp"
#include "canvas/detail/radial_fill.hpp"
#include "canvas/detail/scratch.hpp"
#include "canvas/pixel_rows.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace tessaly::canvas {

using detail::cairo_operator_for;
using detail::CairoPatternPtr;
using detail::CairoPtr;
using detail::CairoSurfacePtr;
using detail::emit_path;
using detail::from_cairo;
using detail::make_pattern;
using detail::Scratch;
using detail::ScratchGuard;
using detail::stroke_current_path;
using detail::to_cairo;

constexpr std::string_view kLogTarget = "tessaly_lib::canvas";

namespace {

// A draw that cannot be made is left out, and why goes to the log.
void log_skipped_draw(std::string_view operation, const GeneralError& error) {
  std::string reason = error.display_text();
  for (const ErrorLink* link = error.source(); link != nullptr; link = link->source()) {
    reason.append(": ");
    reason.append(link->display_text());
  }
  TESSALY_WARN("{} was left out: {}", operation, reason);
}

// Where the current drawing target's pixels are, in device coordinates.
struct Target {
  Pixel* base = nullptr;
  std::size_t stride = 0;
  std::int32_t ox = 0;  // pixel = device + offset
  std::int32_t oy = 0;
  IRect bounds;  // device rectangle the target covers
  cairo_surface_t* surface = nullptr;

  Pixel* at(std::int32_t x, std::int32_t y) const {
    return base + static_cast<std::size_t>(y + oy) * stride + static_cast<std::size_t>(x + ox);
  }
};

Target current_target(cairo_t* cr) {
  cairo_surface_t* s = cairo_get_group_target(cr);
  cairo_surface_flush(s);
  if (cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
    TESSALY_PANIC("Drawing target is not an ARGB32 image surface");
  }
  Target t;
  t.surface = s;
  t.base = reinterpret_cast<Pixel*>(cairo_image_surface_get_data(s));
  t.stride = static_cast<std::size_t>(cairo_image_surface_get_stride(s)) / 4;
  double dx = 0, dy = 0;
  cairo_surface_get_device_offset(s, &dx, &dy);
  t.ox = static_cast<std::int32_t>(std::lround(dx));
  t.oy = static_cast<std::int32_t>(std::lround(dy));
  t.bounds = {-t.ox, -t.oy, cairo_image_surface_get_width(s) - t.ox, cairo_image_surface_get_height(s) - t.oy};
  return t;
}

std::optional<IRect> clip_extents(cairo_t* cr) {
  cairo_save(cr);
  cairo_identity_matrix(cr);
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  cairo_restore(cr);
  auto r = IRect::round_out(
      {static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2), static_cast<float>(y2)});
  if (!r || r->is_empty()) return std::nullopt;
  return r;
}

// A device rectangle as Cairo can take it: within its fixed-point range, where every surface lies far inside.
IRect within_cairo_range(const IRect& r) {
  constexpr std::int32_t kLimit = 1 << 21;
  return {std::clamp(r.left, -kLimit, kLimit), std::clamp(r.top, -kLimit, kLimit), std::clamp(r.right, -kLimit, kLimit),
          std::clamp(r.bottom, -kLimit, kLimit)};
}

std::array<double, 6> matrix_of(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
}

void set_matrix_of(cairo_t* cr, const std::array<double, 6>& a) {
  const cairo_matrix_t m{a[0], a[1], a[2], a[3], a[4], a[5]};
  cairo_set_matrix(cr, &m);
}

// Applies a clip to `cr`, whose transform is the clip's.
void apply_clip(cairo_t* cr, const detail::ClipRecord& clip) {
  if (clip.device) {
    const IRect& r = *clip.device;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    cairo_restore(cr);
    cairo_clip(cr);
    return;
  }
  const Path& path = clip.path;
  cairo_set_antialias(cr, clip.anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  // Keeping the inside of an inverse path is keeping the outside of the path itself.
  const bool keep_outside = (clip.op == ClipOp::Difference) != path.is_inverse_fill();
  if (!keep_outside) {
    emit_path(cr, path);
    cairo_set_fill_rule(cr, path.is_even_odd() ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr);
    return;
  }
  // The outside: the clip's extent with the path's area cut out, by the even-odd rule over contours
  // that do not overlap.
  const auto extents = clip_extents(cr);
  if (!extents) return;
  const std::optional<Path> simple = path.simplify();
  const Path& cut = simple ? *simple : path;
  emit_path(cr, cut);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  const IRect e = extents->outset(1);
  cairo_rectangle(cr, e.left, e.top, e.width(), e.height());
  cairo_restore(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr);
}

// A clip of whole device pixels.
detail::ClipRecord device_clip(cairo_t* cr, const IRect& r) { return {r, {}, matrix_of(cr), ClipOp::Intersect, false}; }

// An 8-bit coverage picture of a device rectangle.
struct Mask {
  IRect rect;
  std::size_t stride = 0;
  std::vector<std::uint8_t> data;
  std::uint8_t* row(std::int32_t y) { return data.data() + static_cast<std::size_t>(y - rect.top) * stride; }
  const std::uint8_t* row(std::int32_t y) const {
    return data.data() + static_cast<std::size_t>(y - rect.top) * stride;
  }
};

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

std::int64_t area_of(const IRect& r) { return static_cast<std::int64_t>(r.width()) * r.height(); }

// The smallest rectangle holding both.
IRect hull(const IRect& a, const IRect& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// `inner` grown by `margin` on each side and kept within `within` (when given) as far as `budget` allows:
// the margin is halved until the result fits.
IRect grow_within(const IRect& inner, std::int32_t margin, std::int64_t budget,
                  const std::optional<IRect>& within = std::nullopt) {
  for (std::int32_t m = std::max(margin, 0);; m /= 2) {
    IRect grown = inner.outset(m);
    if (within) grown = hull(inner, grown.intersect(*within).value_or(inner));
    if (m == 0 || area_of(grown) <= budget) return grown;
  }
}

// A premultiplied picture of a device rectangle, rows without gaps.
struct Picture {
  IRect rect;
  std::vector<Pixel> pixels;
  Pixel* row(std::int32_t y) { return pixels.data() + static_cast<std::size_t>(y - rect.top) * rect.width(); }
};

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
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t i) {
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

void apply_color_matrix(const ColorMatrix& m, Picture& picture) {
  tbb::parallel_for(std::size_t{0}, picture.pixels.size(), std::size_t{4096}, [&](std::size_t start) {
    detail::color_matrix_row(m, picture.pixels.data() + start,
                             std::min<std::size_t>(4096, picture.pixels.size() - start));
  });
}

// A radial gradient fill's pixels worked out here (the same bytes Cairo's shading gives, see
// detail/radial_fill.hpp) and handed to Cairo as a picture over the pixels the draw can touch, which
// Cairo then blends on as it would the gradient. Only under a whole-pixel translation and a clip of whole
// pixels; empty (Cairo shades the gradient itself) otherwise.
struct OwnGradient {
  std::vector<Pixel> pixels;
  CairoSurfacePtr surface;
  CairoPatternPtr pattern;

  OwnGradient() = default;
  OwnGradient(const OwnGradient&) = delete;
  OwnGradient& operator=(const OwnGradient&) = delete;
  ~OwnGradient() {
    // Cairo must let go of the pixels before they go back.
    if (surface) cairo_surface_finish(surface.get());
    if (pixels.capacity() > 0) Scratch<Pixel>::give(std::move(pixels));
  }
};

void make_own_gradient(cairo_t* cr, const Path* path, const GradientShader& g, OwnGradient& own) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || m.x0 != std::floor(m.x0) || m.y0 != std::floor(m.y0) ||
      std::fabs(m.x0) > (1 << 20) || std::fabs(m.y0) > (1 << 20)) {
    return;
  }
  const auto tx = static_cast<std::int32_t>(m.x0), ty = static_cast<std::int32_t>(m.y0);
  const std::optional<detail::RadialFill> fill = detail::RadialFill::make(g, tx, ty);
  if (!fill) return;
  cairo_surface_t* drawn_on = cairo_get_group_target(cr);
  if (cairo_surface_get_type(drawn_on) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(drawn_on) != CAIRO_FORMAT_ARGB32) {
    return;
  }
  const Target target = current_target(cr);
  std::optional<IRect> box = clip_extents(cr);
  if (box) box = box->intersect(target.bounds);
  if (box && path) {
    const Rect b = path->bounds().offset(static_cast<float>(tx), static_cast<float>(ty));
    // A pixel of margin: what an anti-aliased edge touches stays inside.
    const std::optional<IRect> reach = IRect::round_out(b);
    box = reach ? box->intersect(reach->outset(1)) : std::nullopt;
  }
  if (!box || box->is_empty() || !fill->covers(*box)) return;
  const auto w = static_cast<std::size_t>(box->width()), h = static_cast<std::size_t>(box->height());
  own.pixels = Scratch<Pixel>::take_for_overwrite(w * h);
  fill->fill(*box, own.pixels.data(), w);
  own.surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(own.pixels.data()),
                                                        CAIRO_FORMAT_ARGB32, box->width(), box->height(),
                                                        static_cast<int>(w * sizeof(Pixel))));
  own.pattern.reset(cairo_pattern_create_for_surface(own.surface.get()));
  // User space to picture space: the picture's first pixel is device pixel (box left, box top).
  cairo_matrix_t to_picture;
  cairo_matrix_init_translate(&to_picture, tx - box->left, ty - box->top);
  cairo_pattern_set_matrix(own.pattern.get(), &to_picture);
  cairo_pattern_set_filter(own.pattern.get(), CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(own.pattern.get(), CAIRO_EXTEND_NONE);
}

}  // namespace

// ---- Canvas -----------------------------------------------------------------------------------------

Canvas::Canvas(std::int32_t width, std::int32_t height, std::unique_ptr<detail::CanvasContext> context)
    : width_(width), height_(height), context_(std::move(context)) {}

Canvas::~Canvas() = default;

void Canvas::retarget(detail::CanvasContext context) {
  cairo_t* cr = context.cr.get();
  clips_.clear();
  if (clip_rect_) {
    clips_.push_back(device_clip(cr, *clip_rect_));
    apply_clip(cr, clips_.back());
  }
  cairo_matrix_t m;
  cairo_get_matrix(context_->cr.get(), &m);
  cairo_set_matrix(cr, &m);
  *context_ = std::move(context);
}

std::int32_t Canvas::save() {
  before_change();
  const std::int32_t count = save_count();
  stack_.push_back({false, clips_.size(), std::nullopt, clip_is_rect_, clip_rect_});
  cairo_save(context_->cr.get());
  return count;
}

std::int32_t Canvas::save_layer(std::optional<Rect> bounds, const Paint* paint) {
  before_change();
  const std::int32_t count = save_count();
  stack_.push_back(
      {true, clips_.size(), paint ? std::optional<Paint>(*paint) : std::nullopt, clip_is_rect_, clip_rect_});
  cairo_t* cr = context_->cr.get();
  cairo_save(cr);
  if (bounds) {
    // Layer bounds work on whole device pixels.
    const auto device = IRect::round_out(total_matrix().map_rect(bounds->sorted()));
    const IRect r = within_cairo_range(device.value_or(IRect{}));
    clips_.push_back(device_clip(cr, r));
    apply_clip(cr, clips_.back());
    if (clip_is_rect_) {
      clip_rect_ = clip_rect_ ? clip_rect_->intersect(r).value_or(IRect{}) : r;
    }
  }
  cairo_push_group(cr);
  return count;
}

void Canvas::restore() {
  if (stack_.empty()) return;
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
      cairo_surface_flush(group);
      double dx = 0, dy = 0;
      cairo_surface_get_device_offset(group, &dx, &dy);
      Picture picture = blank_picture(
          IRect::from_xywh(static_cast<std::int32_t>(-std::lround(dx)), static_cast<std::int32_t>(-std::lround(dy)),
                           cairo_image_surface_get_width(group), cairo_image_surface_get_height(group)));
      const auto* data = reinterpret_cast<const Pixel*>(cairo_image_surface_get_data(group));
      const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(group)) / 4;
      for (std::int32_t y = 0; y < picture.rect.height(); ++y) {
        std::memcpy(picture.row(picture.rect.top + y), data + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(picture.rect.width()) * sizeof(Pixel));
      }
      auto shader = Shader::image(
          Image::from_pixels(picture.rect.width(), picture.rect.height(), std::move(picture.pixels), give_back),
          TileMode::Decal, TileMode::Decal, FilterMode::Nearest,
          Matrix::translate(static_cast<float>(picture.rect.left), static_cast<float>(picture.rect.top)));
      if (shader) {
        Paint composite;
        composite.color = {1, 1, 1, alpha};
        composite.blend_mode = paint.blend_mode;
        composite.blender = paint.blender;
        composite.shader = std::move(*shader);
        cairo_save(cr);
        cairo_identity_matrix(cr);
        if (!fill_pixel_rect(picture.rect.to_rect(), composite)) {
          Path area;
          area.add_rect(picture.rect.to_rect());
          draw_shape(&area, composite);
        }
        cairo_restore(cr);
      } else if (!picture.rect.is_empty()) {
        log_skipped_draw("Blending a layer", shader.error());
      }
    }
  }
  cairo_restore(cr);
}

void Canvas::restore_to_count(std::int32_t count) {
  while (save_count() > std::max(count, 0)) restore();
}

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
  if (op == ClipOp::Intersect && ctm.is_scale_translate()) {
    const Rect d = ctm.map_rect(rect.sorted());
    // A clip on whole device pixels is the same whatever the anti-aliasing.
    if (d.is_finite() && d.left == std::floor(d.left) && d.top == std::floor(d.top) && d.right == std::floor(d.right) &&
        d.bottom == std::floor(d.bottom)) {
      const IRect r = within_cairo_range(IRect::round_out(d).value_or(IRect{}));
      cairo_t* cr = context_->cr.get();
      clips_.push_back(device_clip(cr, r));
      apply_clip(cr, clips_.back());
      if (clip_is_rect_) clip_rect_ = clip_rect_ ? clip_rect_->intersect(r).value_or(IRect{}) : r;
      return;
    }
  }
  Path path;
  path.add_rect(rect.sorted());
  clip_path(path, op, anti_alias);
}

void Canvas::clip_path(const Path& path, ClipOp op, bool anti_alias) {
  before_change();
  cairo_t* cr = context_->cr.get();
  clip_is_rect_ = false;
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
  if (rasterize_discs(discs, paint)) return;
  Paint p = paint;
  for (const Disc& d : discs) {
    p.color = d.color;
    draw_circle(d.x, d.y, d.radius, p);
  }
}

namespace {

// A disc in device pixels, ready for its rows.
struct DeviceDisc {
  double x = 0, y = 0, r = 0;
  // Below 1 for a disc smaller than a pixel: its area.
  float area_scale = 1;
  Float4 color;  // premultiplied
  Pixel solid = 0;
  std::int32_t top = 0, bottom = 0;  // the rows it touches within the region
};

// Thin bands: a batch of one area spans few rows, and its dense middle must still spread over the pool.
constexpr std::int32_t kDiscBandRows = 4;

// One pixel as blend_row blends it: the blend, then the coverage between it and the old pixel.
template <BlendMode M>
[[gnu::always_inline]] inline Pixel blend_disc_pixel(const Float4& s, Pixel old, std::uint8_t coverage) {
  const Float4 d = pixel_to_float4(old);
  const Float4 b = M == BlendMode::SrcOver ? s + d * (1.0f - s.a) : d * (1.0f - s.a);
  if (coverage == 255) return float4_to_pixel(b);
  return float4_to_pixel(d + (b - d) * (static_cast<float>(coverage) / 255.0f));
}

// (s × c + d × (255 − c)) ÷ 255, rounded, channel by channel (two at a time): an opaque source over a
// pixel through coverage c, in whole numbers.
[[gnu::always_inline]] inline Pixel mix_pixels(Pixel s, Pixel d, std::uint32_t c) {
  const std::uint32_t ic = 255 - c;
  std::uint32_t rb = (s & 0x00FF00FFu) * c + (d & 0x00FF00FFu) * ic + 0x00800080u;
  rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
  std::uint32_t ag = ((s >> 8) & 0x00FF00FFu) * c + ((d >> 8) & 0x00FF00FFu) * ic + 0x00800080u;
  ag = (ag + ((ag >> 8) & 0x00FF00FFu)) & 0xFF00FF00u;
  return rb | ag;
}

std::int32_t clamped_index(double v, std::int32_t lo, std::int32_t hi) {
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// The disc's rows from y0 to y1 (within the region) blended into the target.
template <BlendMode M>
void draw_disc_rows(const DeviceDisc& disc, const Target& target, const IRect& region, std::int32_t y0,
                    std::int32_t y1) {
  const double outer = disc.r + 0.5;
  const double inner = disc.area_scale < 1 ? 0 : disc.r - 0.5;
  const bool opaque_over = M == BlendMode::SrcOver && disc.color.a >= 1;
  const auto outer_f = static_cast<float>(outer);
  for (std::int32_t y = std::max(y0, disc.top); y < std::min(y1, disc.bottom); ++y) {
    const double dy = static_cast<double>(y) + 0.5 - disc.y;
    const double outer_sq = outer * outer - dy * dy;
    if (!(outer_sq > 0)) continue;
    // The pixels whose centres lie within the rim grown by half a pixel: the others have no coverage.
    const double half = std::sqrt(outer_sq);
    const std::int32_t begin = clamped_index(std::ceil(disc.x - half - 0.5), region.left, region.right);
    const std::int32_t end = clamped_index(std::floor(disc.x + half - 0.5) + 1, begin, region.right);
    // Those at least half a pixel inside the rim are wholly covered.
    std::int32_t full_begin = end, full_end = end;
    const double inner_sq = inner * inner - dy * dy;
    if (inner > 0 && inner_sq > 0) {
      const double full = std::sqrt(inner_sq);
      full_begin = clamped_index(std::ceil(disc.x - full - 0.5), begin, end);
      full_end = clamped_index(std::floor(disc.x + full - 0.5) + 1, full_begin, end);
    }
    const auto dy_sq = static_cast<float>(dy * dy);
    Pixel* row = target.at(begin, y) - begin;
    auto edge = [&](std::int32_t x) {
      const auto dx = static_cast<float>(static_cast<double>(x) + 0.5 - disc.x);
      float depth = outer_f - std::sqrt(dx * dx + dy_sq);
      depth = depth > 0.0f ? (depth < 1.0f ? depth : 1.0f) : 0.0f;
      const auto coverage = static_cast<std::uint8_t>(depth * disc.area_scale * 255.0f + 0.5f);
      if (coverage == 0) return;
      row[x] =
          opaque_over ? mix_pixels(disc.solid, row[x], coverage) : blend_disc_pixel<M>(disc.color, row[x], coverage);
    };
    for (std::int32_t x = begin; x < full_begin; ++x) edge(x);
    if (opaque_over) {
      std::fill(row + full_begin, row + full_end, disc.solid);
    } else {
      for (std::int32_t x = full_begin; x < full_end; ++x) row[x] = blend_disc_pixel<M>(disc.color, row[x], 255);
    }
    for (std::int32_t x = std::max(full_end, begin); x < end; ++x) edge(x);
  }
}

}  // namespace

namespace {

// Where a batch of discs is rasterised.
struct DiscRaster {
  Matrix ctm;
  Target target;
  IRect region;
  BlendMode mode = BlendMode::SrcOver;
};

// Each disc of a batch in device pixels, and the discs of each band of rows in drawing order.
struct DiscBands {
  std::vector<DeviceDisc> device;
  std::vector<std::vector<std::uint32_t>> bands;
};

// Draws one batch, band by band on the pool, and widens `touched` by the pixels it reaches.
void rasterize_disc_batch(std::span<const Disc> discs, const DiscRaster& raster, DiscBands& work,
                          std::optional<IRect>& touched) {
  const Matrix& ctm = raster.ctm;
  const IRect& region = raster.region;
  std::vector<DeviceDisc>& device = work.device;
  std::vector<std::vector<std::uint32_t>>& bands = work.bands;
  device.clear();
  const auto band_count = static_cast<std::size_t>((region.height() + kDiscBandRows - 1) / kDiscBandRows);
  if (bands.size() < band_count) bands.resize(band_count);
  for (std::size_t b = 0; b < band_count; ++b) bands[b].clear();
  // The bands this batch reaches: the others are not visited.
  std::size_t first_band = band_count, last_band = 0;
  for (const Disc& d : discs) {
    DeviceDisc dd;
    dd.x = static_cast<double>(ctm.sx) * d.x + ctm.tx;
    dd.y = static_cast<double>(ctm.sy) * d.y + ctm.ty;
    dd.r = static_cast<double>(ctm.sx) * d.radius;
    if (!std::isfinite(dd.x) || !std::isfinite(dd.y) || !(dd.r > 0) || !std::isfinite(dd.r)) continue;
    const double reach = dd.r + 1;
    const IRect box{clamped_index(std::floor(dd.x - reach), region.left, region.right),
                    clamped_index(std::floor(dd.y - reach), region.top, region.bottom),
                    clamped_index(std::ceil(dd.x + reach), region.left, region.right),
                    clamped_index(std::ceil(dd.y + reach), region.top, region.bottom)};
    if (box.is_empty()) continue;
    dd.top = box.top;
    dd.bottom = box.bottom;
    // A coverage ramp one pixel wide across the rim adds a twelfth of π to the area: the rim is drawn that
    // much further in. A disc below half a pixel ramps from its centre, scaled down to its area.
    if (dd.r >= 0.5) {
      dd.r = std::sqrt(dd.r * dd.r - 1.0 / 12);
    } else {
      dd.area_scale = static_cast<float>(3 * dd.r * dd.r / ((dd.r + 0.5) * (dd.r + 0.5) * (dd.r + 0.5)));
    }
    const Color4f c{std::clamp(d.color.r, 0.0f, 1.0f), std::clamp(d.color.g, 0.0f, 1.0f),
                    std::clamp(d.color.b, 0.0f, 1.0f), std::clamp(d.color.a, 0.0f, 1.0f)};
    dd.color = premultiply(c);
    dd.solid = float4_to_pixel(dd.color);
    const auto index = static_cast<std::uint32_t>(device.size());
    device.push_back(dd);
    const auto top_band = static_cast<std::size_t>((box.top - region.top) / kDiscBandRows);
    const auto bottom_band = static_cast<std::size_t>((box.bottom - 1 - region.top) / kDiscBandRows);
    for (std::size_t b = top_band; b <= bottom_band; ++b) bands[b].push_back(index);
    first_band = std::min(first_band, top_band);
    last_band = std::max(last_band, bottom_band);
    touched = touched ? IRect{std::min(touched->left, box.left), std::min(touched->top, box.top),
                              std::max(touched->right, box.right), std::max(touched->bottom, box.bottom)}
                      : box;
  }
  if (first_band > last_band) return;
  tbb::parallel_for(first_band, last_band + 1, [&](std::size_t b) {
    const std::int32_t y0 = region.top + static_cast<std::int32_t>(b) * kDiscBandRows;
    const std::int32_t y1 = std::min(y0 + kDiscBandRows, region.bottom);
    if (raster.mode == BlendMode::SrcOver) {
      for (const std::uint32_t i : bands[b])
        draw_disc_rows<BlendMode::SrcOver>(device[i], raster.target, region, y0, y1);
    } else {
      for (const std::uint32_t i : bands[b])
        draw_disc_rows<BlendMode::DstOut>(device[i], raster.target, region, y0, y1);
    }
  });
}

// A batch list grown beyond this many discs is let go after the draw rather than kept for the next.
constexpr std::size_t kKeptDiscs = 1 << 18;

template <class T>
void let_go_if_large(std::vector<T>& v, std::size_t bound) {
  if (v.capacity() > bound) std::vector<T>().swap(v);
}

}  // namespace

bool Canvas::rasterize_discs(std::span<const Disc> discs, const Paint& paint) {
  bool given = false;
  return rasterize_disc_batches(paint, [&](std::span<const Disc>& batch) {
    if (given) return false;
    given = true;
    batch = discs;
    return true;
  });
}

bool Canvas::rasterize_disc_batches(const Paint& paint, const std::function<bool(std::span<const Disc>&)>& next) {
  if (!paint.anti_alias || paint.style != PaintStyle::Fill || paint.shader || paint.mask_filter || paint.image_filter ||
      paint.blender || !clip_is_rect_ ||
      (paint.blend_mode != BlendMode::SrcOver && paint.blend_mode != BlendMode::DstOut)) {
    return false;
  }
  const Matrix ctm = total_matrix();
  if (!ctm.is_scale_translate() || ctm.sx != ctm.sy || !(ctm.sx > 0)) return false;

  // Set up at the first disc: a draw of none changes nothing.
  bool prepared = false;
  std::optional<DiscRaster> raster;
  const auto prepare = [&] {
    prepared = true;
    before_change();
    cairo_t* cr = context_->cr.get();
    const Target target = current_target(cr);
    const auto clip = clip_extents(cr);
    if (!clip) return;
    const auto visible = clip->intersect(target.bounds);
    if (!visible || visible->is_empty()) return;
    raster = DiscRaster{ctm, target, *visible, paint.blend_mode};
  };

  // Kept per calling thread between draws (the bands' workers read them through this reference).
  thread_local DiscBands kept_work;
  DiscBands& work = kept_work;
  std::optional<IRect> touched;
  const auto mark_touched = [&] {
    if (touched) {
      cairo_surface_mark_dirty_rectangle(raster->target.surface, touched->left + raster->target.ox,
                                         touched->top + raster->target.oy, touched->width(), touched->height());
    }
  };
  // One batch is drawn while the next is made; the bands of a batch are drawn only once the batch
  // before is wholly drawn, so every pixel gets its discs in order. Isolated: waiting here must not pick
  // up work from outside that could wait for this draw.
  tbb::this_task_arena::isolate([&] {
    tbb::task_group drawing;
    bool pending = false;
    const auto finish = [&] {
      if (!pending) return;
      pending = false;
      drawing.wait();
    };
    try {
      std::span<const Disc> batch;
      while (next(batch)) {
        if (batch.empty()) {
          // The batch being drawn may be the one the call after this one refills.
          finish();
          continue;
        }
        if (!prepared) prepare();
        if (!raster) continue;
        finish();
        drawing.run([&, batch] { rasterize_disc_batch(batch, *raster, work, touched); });
        pending = true;
      }
      finish();
    } catch (...) {
      // The batch being drawn reads what is about to go: it is let finish first.
      if (pending) {
        pending = false;
        try {
          drawing.wait();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the first error is the one that goes on
        }
      }
      mark_touched();
      throw;
    }
  });
  let_go_if_large(work.device, kKeptDiscs);
  mark_touched();
  return true;
}

void Canvas::draw_disc_batches(const Paint& paint, const std::function<bool(std::vector<Disc>&)>& next) {
  // Two lists: one being drawn while the other is filled. Kept per calling thread between draws.
  thread_local std::array<std::vector<Disc>, 2> kept;
  std::array<std::vector<Disc>, 2>& lists = kept;
  struct LetGo {
    std::array<std::vector<Disc>, 2>& lists;
    ~LetGo() {
      for (auto& l : lists) let_go_if_large(l, kKeptDiscs);
    }
  } let_go{lists};
  std::size_t turn = 0;
  const bool rasterised = rasterize_disc_batches(paint, [&](std::span<const Disc>& batch) {
    // An empty batch is passed over here, so that the one being drawn meanwhile need not be waited for.
    std::vector<Disc>& list = lists[turn];
    turn ^= 1;
    for (list.clear(); next(list); list.clear()) {
      if (!list.empty()) {
        batch = list;
        return true;
      }
    }
    return false;
  });
  if (rasterised) return;
  for (std::vector<Disc>& list = lists[0]; list.clear(), next(list);) draw_discs(list, paint);
}

void Canvas::draw_image(const Image& image, float x, float y, FilterMode filter, const Paint* paint) {
  draw_image_rect(image, image.bounds().to_rect(),
                  Rect::from_xywh(x, y, static_cast<float>(image.width()), static_cast<float>(image.height())), filter,
                  paint);
}

void Canvas::draw_image_rect(const Image& image, const Rect& src, const Rect& dst, FilterMode filter,
                             const Paint* paint) {
  if (image.is_empty() || src.is_empty() || dst.is_empty()) return;
  const Matrix local = Matrix::translate(dst.left, dst.top) *
                       Matrix::scale(dst.width() / src.width(), dst.height() / src.height()) *
                       Matrix::translate(-src.left, -src.top);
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
  if (path.is_empty()) return;
  Paint p = paint;
  p.anti_alias = true;
  draw_shape(&path, p);
}

void Canvas::draw_in_bands(const std::function<void(Canvas& band, std::int32_t top, std::int32_t bottom)>& draw) {
  before_change();
  cairo_t* cr = context_->cr.get();
  const Target target = current_target(cr);
  const std::optional<IRect> rows =
      clip_rect_ ? clip_rect_->intersect(target.bounds) : std::optional<IRect>(target.bounds);
  if (!state_is_simple()) {
    draw(*this, target.bounds.top, target.bounds.bottom);
    return;
  }
  if (!rows) return;
  // A few bands a thread: enough to even out uneven rows, few enough that each band's share of the
  // draw's set-up stays small.
  const std::int32_t count = std::clamp(rows->height() / 32, 1, 4 * tbb::this_task_arena::max_concurrency());
  const std::int32_t step = (rows->height() + count - 1) / count;
  const cairo_matrix_t m = to_cairo(total_matrix());
  tbb::parallel_for(0, count, [&](std::int32_t k) {
    const std::int32_t top = rows->top + k * step, bottom = std::min(rows->bottom, top + step);
    if (top >= bottom) return;
    // The band's rows of the target, placed at their device rows.
    CairoSurfacePtr surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(target.at(target.bounds.left, top)), CAIRO_FORMAT_ARGB32,
        target.bounds.width(), bottom - top, static_cast<int>(target.stride * sizeof(Pixel))));
    cairo_surface_set_device_offset(surface.get(), -target.bounds.left, -top);
    CairoPtr band_cr(cairo_create(surface.get()));
    const IRect band_rows{rows->left, top, rows->right, bottom};
    const detail::ClipRecord band_clip = device_clip(band_cr.get(), band_rows);
    apply_clip(band_cr.get(), band_clip);
    cairo_set_matrix(band_cr.get(), &m);
    Canvas band(width_, height_, std::make_unique<detail::CanvasContext>(detail::CanvasContext{std::move(band_cr)}));
    band.clip_rect_ = band_rows;
    band.clips_.push_back(band_clip);
    draw(band, top, bottom);
    cairo_surface_flush(surface.get());
  });
  cairo_surface_mark_dirty_rectangle(target.surface, rows->left + target.ox, rows->top + target.oy, rows->width(),
                                     rows->height());
}

void Canvas::draw_apart(std::span<const Rect> reach, const std::function<void(Canvas& part, std::size_t index)>& draw) {
  const auto in_order = [&] {
    for (std::size_t i = 0; i < reach.size(); ++i) draw(*this, i);
  };
  if (reach.size() < 2 || !state_is_simple()) return in_order();
  const Matrix ctm = total_matrix();
  if (!ctm.is_scale_translate()) return in_order();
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
    tbb::parallel_for(std::size_t{0}, members.size(), [&](std::size_t k) { draw_part(members[k]); });
  }
  cairo_surface_mark_dirty(target.surface);
}

namespace {

// Source over on premultiplied 8-bit pixels, rounded as Cairo blends: d = s + d × (255 − s.alpha) / 255.
Pixel blend_over(Pixel s, Pixel d) {
  const std::uint32_t keep = 255 - (s >> 24);
  Pixel out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t t = ((d >> shift) & 0xFF) * keep + 0x80;
    const std::uint32_t v = std::min<std::uint32_t>(((s >> shift) & 0xFF) + (((t >> 8) + t) >> 8), 255);
    out |= v << shift;
  }
  return out;
}

}  // namespace

void Canvas::draw_kept(KeptDraw& kept, const void* source, const Rect& reach,
                       const std::function<void(Canvas&)>& draw) {
  const Matrix ctm = total_matrix();
  const Rect device = ctm.map_rect(reach.sorted());
  const std::optional<IRect> rounded = device.is_finite() ? IRect::round_out(device) : std::nullopt;
  if (!state_is_simple() || !ctm.is_scale_translate() || !rounded) {
    kept = KeptDraw{};
    draw(*this);
    return;
  }
  before_change();
  cairo_t* cr = context_->cr.get();
  Target target = current_target(cr);
  std::optional<IRect> box = rounded->intersect(target.bounds);
  if (box && clip_rect_) box = box->intersect(*clip_rect_);
  if (!box || box->is_empty()) {
    kept = KeptDraw{};
    draw(*this);
    return;
  }
  const auto w = static_cast<std::size_t>(box->width());
  const bool same = kept.made && kept.source == source && kept.reach == reach && kept.matrix == ctm &&
                    kept.clip == clip_rect_ && kept.bounds == target.bounds && kept.box == *box;
  std::vector<Pixel> under;
  if (!same) {
    // The draw onto transparent pixels gives its own pixels; what was there goes back under them.
    kept = KeptDraw{source, reach, ctm, clip_rect_, target.bounds, *box, {}, false};
    under.resize(w * static_cast<std::size_t>(box->height()));
    for (std::int32_t y = box->top; y < box->bottom; ++y) {
      Pixel* row = target.at(box->left, y);
      std::copy_n(row, w, under.data() + static_cast<std::size_t>(y - box->top) * w);
      std::fill_n(row, w, Pixel{0});
    }
    cairo_surface_mark_dirty_rectangle(target.surface, box->left + target.ox, box->top + target.oy, box->width(),
                                       box->height());
    draw(*this);
    target = current_target(cr);
    kept.pixels.resize(under.size());
    for (std::int32_t y = box->top; y < box->bottom; ++y) {
      Pixel* row = target.at(box->left, y);
      const std::size_t at = static_cast<std::size_t>(y - box->top) * w;
      std::copy_n(row, w, kept.pixels.data() + at);
      std::copy_n(under.data() + at, w, row);
    }
    kept.made = true;
  }
  for (std::int32_t y = box->top; y < box->bottom; ++y) {
    Pixel* row = target.at(box->left, y);
    const Pixel* own = kept.pixels.data() + static_cast<std::size_t>(y - box->top) * w;
    for (std::size_t x = 0; x < w; ++x) row[x] = blend_over(own[x], row[x]);
  }
  cairo_surface_mark_dirty_rectangle(target.surface, box->left + target.ox, box->top + target.oy, box->width(),
                                     box->height());
}

// ---- The draw pipeline ------------------------------------------------------------------------------

namespace {

// How far the filters of a chain reach for input beyond what they output, in device pixels.
std::int32_t filter_margin(const ImageFilter& filter, const Matrix& ctm, float cap) {
  std::int32_t margin = 0;
  for (const ImageFilter* f = &filter; f;) {
    if (const auto* b = std::get_if<ImageFilter::Blur>(&f->node())) {
      margin += std::max(blur_reach(device_sigma(b->sigma_x, ctm.mean_scale(), cap)),
                         blur_reach(device_sigma(b->sigma_y, ctm.mean_scale(), cap))) +
                1;
      f = b->input.get();
    } else if (const auto* c = std::get_if<ImageFilter::ColorFilter>(&f->node())) {
      f = c->input.get();
    } else {
      f = nullptr;
    }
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
  tbb::parallel_for(tbb::blocked_range<std::int32_t>(rect.top, rect.bottom, 16),
                    [&](const tbb::blocked_range<std::int32_t>& rows) {
                      for (std::int32_t y = rows.begin(); y < rows.end(); ++y) {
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
  Mask mask = render_coverage(path, paint, ctm, rect);
  if (inverse) {
    for (std::uint8_t& v : mask.data) v = static_cast<std::uint8_t>(255 - v);
  }
  if (reach > 0) {
    // Beyond the rendered area an inverse fill covers everything, a plain one nothing.
    gaussian_blur(mask.data.data(), mask.rect.width(), mask.rect.height(), mask.stride, sigma, sigma,
                  inverse ? TileMode::Clamp : TileMode::Decal);
  }
  return mask;
}

// A kept coverage and what a draw works out from it.
struct KeptCoverage {
  Mask mask;
  std::vector<IRect> parts;  // the covered parts of the draw's region
};

// What a shape's coverage depends on besides where it is drawn: the path, the pen and the transform.
struct ShapeKey {
  Path path;
  PaintStyle style = PaintStyle::Fill;
  float stroke_width = 0;
  StrokeJoin stroke_join = StrokeJoin::Miter;
  StrokeCap stroke_cap = StrokeCap::Butt;
  float stroke_miter = 0;
  bool anti_alias = false;
  Matrix ctm;

  static ShapeKey of(const Path& path, const Paint& paint, const Matrix& ctm) {
    return {path,
            paint.style,
            paint.stroke_width,
            paint.stroke_join,
            paint.stroke_cap,
            paint.stroke_miter,
            paint.anti_alias,
            ctm};
  }
  friend bool operator==(const ShapeKey&, const ShapeKey&) = default;
};

// The coverage of shapes that cost far more to rasterise than to compare (text outlines, a stroke above
// all), kept from draw to draw: a caption or a wall of text's line is drawn at the same place frame
// after frame while the detections stay. An entry is found only when everything the coverage depends
// on is the same. Masks are shared, so a draw keeps its own even when later draws push it out.
// Thread rule: one cache per thread (thread_local), used only by that thread's draws.
class CoverageCache {
 public:
  struct Key {
    ShapeKey shape;
    IRect region;
    float sigma = 0;
    std::int64_t budget = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // Shapes of fewer verbs are rasterised again each time: cheaper than keeping them.
  static constexpr std::size_t kMinVerbs = 48;

  static CoverageCache& of_this_thread() {
    thread_local CoverageCache cache;
    return cache;
  }

  // The kept coverage for `key`; null when there is none.
  std::shared_ptr<const KeptCoverage> find(const Key& key) {
    const std::uint64_t hash = hash_of(key);
    const auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second->key == key) {
        entries_.splice(entries_.begin(), entries_, it->second);
        return entries_.front().mask;
      }
    }
    return nullptr;
  }

  // Whether a shape not found is worth keeping: only one drawn before, lately. A shape drawn once (new
  // geometry every frame) then costs no more than before, its buffer going back to the scratch pool.
  bool admits(const Key& key) {
    const std::uint64_t hash = hash_of(key);
    if (seen_.contains(hash)) return true;
    if (seen_.size() >= kMaxSeen) seen_.clear();
    seen_.insert(hash);
    return false;
  }

  // Whether a mask is small enough to keep; a larger one goes back to the scratch pool after its draw.
  static bool fits(const Mask& mask) { return mask.data.size() <= kMaxBytes / 8; }

  // Keeps `coverage` (whose mask fits) for `key`, and hands it back shared.
  std::shared_ptr<const KeptCoverage> keep(Key key, KeptCoverage coverage) {
    auto kept = std::make_shared<const KeptCoverage>(std::move(coverage));
    const std::size_t bytes = kept->mask.data.size();
    const std::uint64_t hash = hash_of(key);
    entries_.push_front({hash, std::move(key), kept, bytes});
    index_.emplace(hash, entries_.begin());
    bytes_ += bytes;
    while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      const auto oldest = std::prev(entries_.end());
      const auto [from, to] = index_.equal_range(oldest->hash);
      for (auto it = from; it != to; ++it) {
        if (it->second == oldest) {
          index_.erase(it);
          break;
        }
      }
      bytes_ -= oldest->bytes;
      entries_.erase(oldest);
    }
    return kept;
  }

 private:
  // A wall of text draws a few hundred words a frame.
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxSeen = 4096;

  struct Entry {
    std::uint64_t hash = 0;
    Key key;
    std::shared_ptr<const KeptCoverage> mask;
    std::size_t bytes = 0;
  };

  // Over the points alone: the rest is compared when the points agree.
  static std::uint64_t hash_of(const Key& key) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.shape.path.verbs().size();
    for (const Point& p : key.shape.path.points()) {
      const std::uint64_t word =
          (std::uint64_t{std::bit_cast<std::uint32_t>(p.x)} << 32) | std::bit_cast<std::uint32_t>(p.y);
      h = (h ^ word) * 0x100000001B3ull;
      h ^= h >> 29;
    }
    return h;
  }

  std::list<Entry> entries_;  // the most recently used first
  std::unordered_multimap<std::uint64_t, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
  std::unordered_set<std::uint64_t> seen_;  // hashes of shapes drawn lately, kept or not
};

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
std::optional<SourceRows> picture_in_place(const Shader& shader, const Matrix& ctm, const IRect& region) {
  const ImageShader* image = shader.as_image();
  if (!image) return std::nullopt;
  const Matrix m = ctm * image->local_matrix;
  constexpr float kLimit = 1 << 24;
  if (!m.is_translate() || m.tx != std::floor(m.tx) || m.ty != std::floor(m.ty) || !(std::fabs(m.tx) < kLimit) ||
      !(std::fabs(m.ty) < kLimit)) {
    return std::nullopt;
  }
  const auto left = static_cast<std::int32_t>(m.tx), top = static_cast<std::int32_t>(m.ty);
  if (region.left < left || region.top < top || region.right > left + image->image.width() ||
      region.bottom > top + image->image.height()) {
    return std::nullopt;
  }
  return SourceRows{image->image.pixels().data(), static_cast<std::size_t>(image->image.width()), left, top};
}

// The rectangle a path outlines when it is one contour of four corners with sides along the axes.
std::optional<Rect> path_rect(const Path& path) {
  using V = Path::Verb;
  const std::vector<V>& v = path.verbs();
  const std::vector<Point>& p = path.points();
  if (v.size() != 5 || p.size() != 4 || v[0] != V::Move || v[1] != V::Line || v[2] != V::Line || v[3] != V::Line ||
      v[4] != V::Close) {
    return std::nullopt;
  }
  const bool across_first = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
  const bool down_first = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
  if (!across_first && !down_first) return std::nullopt;
  return path.bounds();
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
    const std::optional<Rect> rect = path_rect(*path);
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
    tbb::parallel_for(
        tbb::blocked_range<std::int32_t>(area.top, area.bottom, 8), [&](const tbb::blocked_range<std::int32_t>& range) {
          for (std::int32_t y = range.begin(); y < range.end(); ++y) {
            detail::color_matrix_row(*matrix, target.at(area.left, y), static_cast<std::size_t>(area.width()));
          }
        });
  }
  cairo_surface_mark_dirty_rectangle(target.surface, area.left + target.ox, area.top + target.oy, area.width(),
                                     area.height());
  return true;
}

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

// Draws of fewer pixels than this are blended on the calling thread, and not cut into parts.
constexpr std::int64_t kSerialPixels = std::int64_t{1} << 14;

// Blends the job over the target's pixels of `parts` (within its region), into `out` (the target itself
// when null), a row at a time: the blend mode's own row loop, or the blender's row and then the coverage.
void blend_rows(const BlendJob& job, std::span<const IRect> parts, const Target& target, Picture* out) {
  auto blend_part = [&](const IRect& part, bool parallel) {
    const auto n = static_cast<std::size_t>(part.width());
    auto blend_range = [&](const tbb::blocked_range<std::int32_t>& rows) {
      thread_local std::vector<Pixel> blended;
      for (std::int32_t y = rows.begin(); y < rows.end(); ++y) {
        const Pixel* dst = target.at(part.left, y);
        Pixel* to = out ? out->row(y) + (part.left - out->rect.left) : target.at(part.left, y);
        const Pixel* src = job.source ? job.source->at(part.left, y) : nullptr;
        const std::uint8_t* cov = job.mask ? job.mask->row(y) + (part.left - job.mask->rect.left) : nullptr;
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
            blended.resize(m);
            job.blender->blend_row(s, job.color, dst + from, blended.data(), m);
            cover_row(c, dst + from, blended.data(), to + from, m);
          } else {
            blend_row(job.mode, {s, job.color, job.source_scale, c, dst + from, to + from, m});
          }
        });
      }
    };
    if (parallel) {
      tbb::parallel_for(tbb::blocked_range<std::int32_t>(part.top, part.bottom, 8), blend_range);
    } else {
      blend_range(tbb::blocked_range<std::int32_t>(part.top, part.bottom));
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
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t i) { blend_part(parts[i], true); });
}

// The parts of `region` where `mask` covers anything, as rectangles: bands of rows, each cut into the runs
// of columns that some row of the band covers (a gap narrower than a few pixels stays inside its run), and
// runs of the same columns in bands one under the other joined. Every blend keeps the old pixel where
// coverage is none, so the source and the blend are only needed here.
std::vector<IRect> covered_parts(const Mask& mask, const IRect& region) {
  if (area_of(region) < kSerialPixels) return {region};
  constexpr std::int32_t kBandRows = 16;
  constexpr std::int32_t kGap = 16;
  const std::int32_t bands = (region.height() + kBandRows - 1) / kBandRows;
  const auto w = static_cast<std::size_t>(region.width());
  std::vector<std::vector<IRect>> runs(static_cast<std::size_t>(bands));
  tbb::parallel_for(std::int32_t{0}, bands, [&](std::int32_t b) {
    const std::int32_t top = region.top + b * kBandRows, bottom = std::min(top + kBandRows, region.bottom);
    thread_local std::vector<std::uint8_t> any;
    any.assign(w, 0);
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

}  // namespace

void Canvas::draw_shape(const Path* path, const Paint& paint) {
  before_change();
  if (paint.image_filter) {
    draw_filtered(path, paint);
  } else if (cairo_draws_exactly(path, paint)) {
    draw_with_cairo(path, paint);
  } else {
    composite_per_pixel(path, paint);
  }
}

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

  // The device pixels the draw itself covers.
  const IRect content_area = [&] {
    IRect area = *clip;
    if (path && !path->is_inverse_fill()) {
      // Exactly the shape's pixels: what lies beyond is the filter's tile mode's business.
      const float outset = paint_outset(paint, ctm) - 1 + 3 * mask_sigma(paint, ctm, cap);
      area = IRect::round_out(ctm.map_rect(path->bounds()).outset(outset, outset)).value_or(IRect{});
    } else {
      area = grow_within(*clip, margin, budget);
    }
    return area.intersect(limit).value_or(IRect{});
  }();
  // A picture's own pixels, when the draw would copy them one to one.
  const std::optional<SourceRows> content_rows = content_in_place(path, content_paint, ctm, content_area);

  // The draw itself, as the input of the first filter.
  auto render_content = [&]() -> Picture {
    if (content_rows) {
      Picture picture{content_area,
                      Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(content_area.width()) *
                                                         static_cast<std::size_t>(content_area.height()))};
      for (std::int32_t y = content_area.top; y < content_area.bottom; ++y) {
        std::memcpy(picture.row(y), content_rows->at(content_area.left, y),
                    static_cast<std::size_t>(content_area.width()) * sizeof(Pixel));
      }
      return picture;
    }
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
    if (const auto* b = std::get_if<ImageFilter::Blur>(&filter.node())) {
      // A blur that keeps the picture's size reads a picture's own pixels where they lie.
      if (!b->input && content_rows && b->tile != TileMode::Decal)
        return blur_rows_of(*content_rows, content_area, *b, ctm, cap);
      return blur_picture(b->input ? self(self, *b->input) : render_content(), *b, ctm, cap, budget);
    }
    if (const auto* c = std::get_if<ImageFilter::ColorFilter>(&filter.node())) {
      Picture in = c->input ? self(self, *c->input) : render_content();
      apply_color_matrix(c->matrix, in);
      return in;
    }
    return render_image_source(std::get<ImageFilter::ImageSource>(filter.node()), ctm, limit);
  };

  if (blur_into_target(*paint.image_filter, paint, content_rows, content_area, *clip, target, ctm, clip_is_rect_,
                       cap)) {
    return;
  }

  Picture filtered = evaluate(evaluate, *paint.image_filter);
  if (filtered.rect.is_empty()) return;
  const IRect where = filtered.rect;
  auto shader = Shader::image(Image::from_pixels(where.width(), where.height(), std::move(filtered.pixels), give_back),
                              TileMode::Decal, TileMode::Decal, FilterMode::Nearest,
                              Matrix::translate(static_cast<float>(where.left), static_cast<float>(where.top)));
  if (!shader) {
    log_skipped_draw("Blending a filtered draw", shader.error());
    return;
  }
  Paint composite;
  composite.color = Color4f::white();
  composite.blend_mode = paint.blend_mode;
  composite.blender = paint.blender;
  composite.shader = std::move(*shader);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  if (!fill_pixel_rect(where.to_rect(), composite)) {
    Path area;
    area.add_rect(where.to_rect());
    draw_shape(&area, composite);
  }
  cairo_restore(cr);
}

bool Canvas::cairo_draws_exactly(const Path* path, const Paint& paint) const {
  // Cairo has no pixel kernels, inverse fills, mask blurs or blenders, and would cover the overlap of
  // a stroke-and-fill twice.
  const bool kernel = paint.shader && paint.shader->as_kernel();
  if (!cairo_operator_for(paint.blend_mode) || kernel || paint.mask_filter || paint.blender ||
      (path && path->is_inverse_fill()) || paint.style == PaintStyle::StrokeAndFill) {
    return false;
  }
  // A translucent shaded stroke: Cairo's stroke takes no alpha for a pattern.
  if (paint.shader && paint.color.a < 1 && path && paint.style == PaintStyle::Stroke) return false;
  // Cairo takes a pattern's alpha as a mask, which interpolates between destination and result; that
  // equals scaling the source only where a transparent source leaves the destination as it is.
  const bool mask_is_source_alpha = paint.blend_mode == BlendMode::SrcOver || paint.blend_mode == BlendMode::DstOver ||
                                    paint.blend_mode == BlendMode::DstOut || paint.blend_mode == BlendMode::Plus;
  return !(paint.shader && paint.color.a < 1 && !mask_is_source_alpha);
}

namespace {

// The draw as Cairo makes it on `cr`, whose transform is `ctm`. Under a clip of whole pixels
// (`clip_is_rect`) a radial gradient fill's pixels may be worked out here instead.
void draw_on_cairo(cairo_t* cr, const Path* path, const Paint& paint, const Matrix& ctm, bool clip_is_rect) {
  const float alpha = std::clamp(paint.color.a, 0.0f, 1.0f);
  OwnGradient own;
  if (paint.shader && paint.shader->as_gradient() && paint.style == PaintStyle::Fill && alpha >= 1 && clip_is_rect &&
      !(path && path->is_inverse_fill())) {
    make_own_gradient(cr, path, *paint.shader->as_gradient(), own);
  }
  const CairoPatternPtr pattern =
      own.pattern ? std::move(own.pattern) : (paint.shader ? make_pattern(*paint.shader) : nullptr);
  cairo_save(cr);
  cairo_set_operator(cr, *cairo_operator_for(paint.blend_mode));
  cairo_set_antialias(cr, paint.anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  if (pattern) {
    cairo_set_source(cr, pattern.get());
  } else {
    cairo_set_source_rgba(cr, paint.color.r, paint.color.g, paint.color.b, alpha);
  }
  if (!path) {
    cairo_paint_with_alpha(cr, pattern ? alpha : 1.0);
  } else {
    emit_path(cr, *path);
    cairo_set_fill_rule(cr, path->is_even_odd() ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    if (paint.style == PaintStyle::Fill) {
      if (pattern && alpha < 1) {
        cairo_clip(cr);
        cairo_paint_with_alpha(cr, alpha);
      } else {
        cairo_fill(cr);
      }
    } else {
      stroke_current_path(cr, paint, ctm);
    }
  }
  cairo_restore(cr);
}

}  // namespace

void Canvas::draw_with_cairo(const Path* path, const Paint& paint) {
  draw_on_cairo(context_->cr.get(), path, paint, total_matrix(), clip_is_rect_);
}

namespace detail {

// A shape's coverage over the region of its draw, worked out ahead, and the parts of the region it covers.
struct PreparedCoverage {
  IRect region;
  Mask mask;
  std::vector<IRect> parts;
};

}  // namespace detail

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

  std::optional<Mask> drawn_mask;
  std::shared_ptr<const KeptCoverage> kept;
  if (prepared && prepared->region != *region) prepared = nullptr;
  if (path && prepared) {
    job.mask = &prepared->mask;
  } else if (path) {
    const std::int64_t budget = scratch_budget(width_, height_);
    if (path->verbs().size() >= CoverageCache::kMinVerbs) {
      CoverageCache& cache = CoverageCache::of_this_thread();
      CoverageCache::Key key{ShapeKey::of(*path, paint, ctm), *region, sigma, budget};
      kept = cache.find(key);
      if (!kept && cache.admits(key)) {
        Mask mask = shape_coverage(*path, paint, ctm, *region, sigma, budget);
        if (CoverageCache::fits(mask)) {
          std::vector<IRect> parts = covered_parts(mask, *region);
          kept = cache.keep(std::move(key), {std::move(mask), std::move(parts)});
        } else {
          drawn_mask = std::move(mask);
        }
      }
    }
    if (kept) {
      job.mask = &kept->mask;
    } else {
      if (!drawn_mask) drawn_mask = shape_coverage(*path, paint, ctm, *region, sigma, budget);
      job.mask = &*drawn_mask;
    }
  }
  std::vector<std::uint8_t> no_mask;
  ScratchGuard<std::uint8_t> mask_back(drawn_mask ? drawn_mask->data : no_mask);
  // Only the covered parts of the region are shaded and blended: a few shapes far apart span much more
  // than they cover.
  const std::vector<IRect> parts = kept               ? kept->parts
                                   : path && prepared ? prepared->parts
                                   : job.mask         ? covered_parts(*job.mask, *region)
                                                      : std::vector<IRect>{*region};
  if (parts.empty()) return;

  // The paint's alpha scales the source in the blend itself, except for a blender, which sees the source
  // as it is.
  std::optional<Picture> source;
  if (paint.shader) {
    const float shaded_alpha = job.blender ? alpha : 1.0f;
    job.source_scale = job.blender ? 1.0f : alpha;
    job.source = job.blender && alpha < 1 ? std::nullopt : picture_in_place(*paint.shader, ctm, *region);
    if (!job.source && kernel) {
      // Every pixel the blend reads is shaded, so the rest need not be cleared.
      source = Picture{*region, Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(region->width()) *
                                                                   static_cast<std::size_t>(region->height()))};
      shade_parts(*kernel, shaded_alpha, ctm, parts, *source);
    } else if (!job.source) {
      source = blank_picture(*region);
      render_shader(*paint.shader, shaded_alpha, ctm, *source);
    }
    if (source) {
      job.source =
          SourceRows{source->pixels.data(), static_cast<std::size_t>(region->width()), region->left, region->top};
    }
  }
  std::vector<Pixel> no_source;
  ScratchGuard<Pixel> source_back(source ? source->pixels : no_source);

  // With a clip of whole pixels the result goes straight into the target; otherwise it is staged and
  // drawn through Cairo, which applies the clip's coverage.
  if (clip_is_rect_) {
    blend_rows(job, parts, target, nullptr);
    cairo_surface_mark_dirty_rectangle(target.surface, region->left + target.ox, region->top + target.oy,
                                       region->width(), region->height());
    return;
  }
  // The stage starts as the target's pixels, which the parts left out keep.
  Picture staged{*region, Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(region->width()) *
                                                             static_cast<std::size_t>(region->height()))};
  ScratchGuard<Pixel> staged_back(staged.pixels);
  for (std::int32_t y = region->top; y < region->bottom; ++y) {
    std::memcpy(staged.row(y), target.at(region->left, y), static_cast<std::size_t>(region->width()) * sizeof(Pixel));
  }
  blend_rows(job, parts, target, &staged);
  CairoSurfacePtr staged_surface = picture_surface(staged);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, staged_surface.get(), 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_rectangle(cr, region->left, region->top, region->width(), region->height());
  cairo_fill(cr);
  cairo_restore(cr);
}

bool Canvas::layer_open() const {
  return std::any_of(stack_.begin(), stack_.end(), [](const SaveRecord& r) { return r.layer; });
}

namespace {

// A draw of a batch and what is worked out ahead for it.
struct BatchSlot {
  enum class Kind : std::uint8_t {
    InOrder,   // drawn in its turn as draw_path draws it
    Coverage,  // blended per pixel: its coverage is worked out ahead
    Drawn,     // an opaque colour over: drawn ahead by Cairo onto transparency, then blended on
  };
  enum State : std::uint8_t { kWaiting, kTaken, kReady };
  Kind kind = Kind::InOrder;
  std::atomic<std::uint8_t> state{kWaiting};
  bool failed = false;    // working it out ahead failed: drawn in its turn
  std::int64_t held = 0;  // Coverage: the bytes its coverage holds until it is blended on
  IRect region;           // Coverage: the device pixels the draw may change
  float sigma = 0;        // Coverage: its mask blur in device pixels
  std::shared_ptr<const detail::PreparedCoverage> coverage;  // Coverage: none when the draw reaches no pixel
};

// The coverage of the last batches' draws blended per pixel, each with what it depends on: a still
// picture draws the same triangles frame after frame, and each takes its coverage again when the draw in
// its place in one of the kept batches is the same. A batch of more than kMaxBytes of masks is not kept.
// Thread rule: one per thread (thread_local), used only by that thread's batches.
class BatchCoverageCache {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
  // A larger batch is not kept: its keys alone would weigh more than its masks save.
  static constexpr std::size_t kMaxDraws = 2048;
  struct Entry {
    CoverageCache::Key key;
    std::shared_ptr<const detail::PreparedCoverage> coverage;
  };
  static BatchCoverageCache& of_this_thread() {
    thread_local BatchCoverageCache cache;
    return cache;
  }
  // The coverage kept for the draw at `index` of a batch, when it had the same key.
  std::shared_ptr<const detail::PreparedCoverage> find(std::size_t index, const CoverageCache::Key& key) {
    for (Batch& b : batches_) {
      if (index < b.entries.size() && b.entries[index].coverage && b.entries[index].key == key) {
        ++b.hits;
        return b.entries[index].coverage;
      }
    }
    return nullptr;
  }
  // Keeps a batch in place of the kept one it took most from (two selections drawn in turn keep one
  // each), else of the one used least lately.
  void keep(std::vector<Entry> entries) {
    std::size_t bytes = 0;
    for (const Entry& e : entries) bytes += e.coverage ? e.coverage->mask.data.size() : 0;
    if (bytes > kMaxBytes) entries.clear();
    Batch& replaced = batches_[0].hits != batches_[1].hits
                          ? (batches_[0].hits > batches_[1].hits ? batches_[0] : batches_[1])
                          : (batches_[0].used < batches_[1].used ? batches_[0] : batches_[1]);
    replaced.entries = std::move(entries);
    replaced.used = ++clock_;
    for (Batch& b : batches_) b.hits = 0;
  }

 private:
  struct Batch {
    std::vector<Entry> entries;
    std::size_t hits = 0;  // by the batch being drawn
    std::uint64_t used = 0;
  };
  std::array<Batch, 2> batches_;
  std::uint64_t clock_ = 0;
};

// Everything the coverage of an opaque fill or stroke that Cairo draws depends on.
struct AheadKey {
  ShapeKey shape;
  std::array<double, 6> matrix{};
  std::vector<detail::ClipRecord> clips;
  IRect bounds;                    // the target's device rectangle
  std::array<double, 4> device{};  // the target's device offset and scale
  friend bool operator==(const AheadKey&, const AheadKey&) = default;
};

// The coverage of a draw that Cairo works out ahead: an alpha picture the size of the target, meaningful
// within `box`.
struct AheadCoverage {
  IRect box;  // the device pixels the draw may change
  std::size_t stride = 0;
  std::vector<std::uint8_t> alpha;
};

// The coverage of the last opaque fills and strokes worked out ahead, each with what it depends on: a
// still picture draws the same grid lines over the same mesh frame after frame, and takes their coverage
// again instead of rasterising it anew (the costliest draw there is, one Cairo rasterisation).
// Thread rule: one per thread (thread_local), used only by that thread's batches.
class AheadCache {
 public:
  static AheadCache& of_this_thread() {
    thread_local AheadCache cache;
    return cache;
  }
  const AheadCoverage* find(const AheadKey& key) {
    for (Entry& e : entries_) {
      if (e.key == key) {
        e.used = ++clock_;
        return &e.coverage;
      }
    }
    return nullptr;
  }
  void keep(AheadKey key, AheadCoverage coverage) {
    Entry* slot = nullptr;
    if (entries_.size() < kKept) {
      slot = &entries_.emplace_back();
    } else {
      slot = &*std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.used < b.used; });
      Scratch<std::uint8_t>::give(std::move(slot->coverage.alpha));
    }
    *slot = Entry{std::move(key), std::move(coverage), ++clock_};
  }

 private:
  // Two selections of grid lines, each up to an alpha picture of the target.
  static constexpr std::size_t kKept = 2;
  struct Entry {
    AheadKey key;
    AheadCoverage coverage;
    std::uint64_t used = 0;
  };
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

// A draw of a batch whose coverage Cairo works out ahead, or that takes it from the cache.
struct DrawnAhead {
  std::size_t index = 0;
  Pixel solid = 0;  // the draw's colour
  AheadKey key;
  AheadCoverage made;                   // worked out for this draw
  const AheadCoverage* kept = nullptr;  // or taken from the cache
  const AheadCoverage& coverage() const { return kept ? *kept : made; }
};

// The coverage worked out ahead of the draw being blended on holds at most about this many bytes (and
// always one draw's, however large).
constexpr std::int64_t kBatchAheadBytes = std::int64_t{256} << 10;
// Drawn ahead: the costly shapes alone (each needs a picture of the target's size), a few per batch.
constexpr std::size_t kMaxDrawnAhead = 2;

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
inline Pixel lerp_opaque(Pixel s, std::uint32_t a, Pixel d) {
  return add_two(mul_two(s, a), mul_two(d, 255 - a)) | (add_two(mul_two(s >> 8, a), mul_two(d >> 8, 255 - a)) << 8);
}

}  // namespace

// Checked as lerp_opaque blends, with a stroke through an anti-aliased clip over varied pixels, against
// Cairo drawing it directly.
bool detail::cairo_blends_as_lerp() {
  static const bool agrees = [] {
    constexpr int kSide = 48;
    const Color4f color{0.9f, 0.3f, 0.55f, 1};
    const auto solid = cairo_solid_pixel(color);
    if (!solid) return false;
    std::vector<Pixel> under(kSide * kSide);
    std::uint32_t state = 7;
    for (Pixel& p : under) {
      state = state * 1664525u + 1013904223u;
      const std::uint32_t a = state >> 24, r = (state >> 16 & 0xFF) * a / 255, g = (state >> 8 & 0xFF) * a / 255;
      p = (a << 24) | (r << 16) | (g << 8) | (r ^ g) * a / 255;
    }
    std::vector<Pixel> direct = under;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, kSide);
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(stride) * kSide, 0);
    const auto draw = [&](cairo_surface_t* surface) {
      CairoPtr cr(cairo_create(surface));
      cairo_arc(cr.get(), 24.3, 23.8, 20.6, 0, 6.3);
      cairo_clip(cr.get());
      for (int i = 0; i < 12; ++i) {
        const double x = 3.3 + (i % 4) * 11.7, y = 2.6 + (i / 4) * 14.1;
        cairo_move_to(cr.get(), x, y);
        cairo_line_to(cr.get(), x + 13.2, y + 3.1);
        cairo_line_to(cr.get(), x + 4.4, y + 12.9);
        cairo_close_path(cr.get());
      }
      cairo_set_source_rgba(cr.get(), color.r, color.g, color.b, 1.0);
      cairo_set_line_width(cr.get(), 1.7);
      cairo_stroke(cr.get());
      cairo_surface_flush(surface);
    };
    CairoSurfacePtr pixels(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(direct.data()),
                                                               CAIRO_FORMAT_ARGB32, kSide, kSide, kSide * 4));
    CairoSurfacePtr alpha(cairo_image_surface_create_for_data(coverage.data(), CAIRO_FORMAT_A8, kSide, kSide, stride));
    draw(pixels.get());
    draw(alpha.get());
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const std::uint32_t a = coverage[static_cast<std::size_t>(y * stride + x)];
        const Pixel d = under[static_cast<std::size_t>(y * kSide + x)];
        const Pixel expected = a == 255 ? *solid : a == 0 ? d : lerp_opaque(*solid, a, d);
        if (expected != direct[static_cast<std::size_t>(y * kSide + x)]) return false;
      }
    }
    return true;
  }();
  return agrees;
}

namespace {

// Blends an opaque colour on through the coverage Cairo worked out for it, as the draw that made the
// coverage would have blended it.
void blend_coverage(const AheadCoverage& drawn, Pixel solid, const Target& target) {
  const IRect& box = drawn.box;
  tbb::parallel_for(tbb::blocked_range<std::int32_t>(box.top, box.bottom, 16),
                    [&](const tbb::blocked_range<std::int32_t>& rows) {
                      for (std::int32_t y = rows.begin(); y < rows.end(); ++y) {
                        const std::uint8_t* cov = drawn.alpha.data() +
                                                  static_cast<std::size_t>(y - target.bounds.top) * drawn.stride +
                                                  static_cast<std::size_t>(box.left - target.bounds.left);
                        Pixel* row = target.at(box.left, y);
                        for (std::int32_t x = 0; x < box.width(); ++x) {
                          // Most of a grid's box is uncovered: eight pixels of none at a time are passed by.
                          std::uint64_t eight = 0;
                          if (x + 8 <= box.width() && (std::memcpy(&eight, cov + x, 8), eight == 0)) {
                            x += 7;
                            continue;
                          }
                          const std::uint32_t a = cov[x];
                          if (a == 255) {
                            row[x] = solid;
                          } else if (a != 0) {
                            row[x] = lerp_opaque(solid, a, row[x]);
                          }
                        }
                      }
                    });
}

}  // namespace

void Canvas::draw_paths(std::span<const PathDraw> draws) {
  if (draws.empty()) return;
  before_change();
  cairo_t* cr = context_->cr.get();
  const auto clip = clip_extents(cr);
  if (!clip) return;
  const Matrix ctm = total_matrix();
  const Target target = current_target(cr);
  const bool drawn_ok = !layer_open() && detail::cairo_blends_as_lerp();
  // Cairo blends through a path clip in one pass only when the clip and the draw are anti-aliased alike;
  // otherwise it goes through a clip mask, which it blends with other rounding.
  const auto clips_agree = [&](bool anti_alias) {
    return std::all_of(clips_.begin(), clips_.end(),
                       [&](const detail::ClipRecord& c) { return c.device || c.anti_alias == anti_alias; });
  };
  const float cap = sigma_cap(width_, height_);
  const std::int64_t budget = scratch_budget(width_, height_);
  const auto device_of = [&] {
    std::array<double, 4> d{0, 0, 1, 1};
    cairo_surface_get_device_offset(target.surface, &d[0], &d[1]);
    cairo_surface_get_device_scale(target.surface, &d[2], &d[3]);
    return d;
  };

  std::vector<BatchSlot> slots(draws.size());
  BatchCoverageCache& kept_masks = BatchCoverageCache::of_this_thread();
  std::vector<BatchCoverageCache::Entry> kept_next;  // what this batch leaves for the next
  std::size_t kept_bytes = 0;
  const bool keeps = draws.size() <= BatchCoverageCache::kMaxDraws;
  std::vector<std::size_t> ahead;  // the draws whose coverage is worked out ahead, in order
  std::vector<DrawnAhead> drawn;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const PathDraw& d = draws[i];
    if (d.paint.image_filter) continue;
    if (!cairo_draws_exactly(&d.path, d.paint)) {
      if (d.path.verbs().size() >= CoverageCache::kMinVerbs) continue;  // the coverage cache's business
      slots[i].kind = BatchSlot::Kind::Coverage;
      const float sigma = mask_sigma(d.paint, ctm, cap);
      const auto region = composite_region(*clip, target.bounds, &d.path, d.paint, ctm, sigma);
      if (!region) {
        slots[i].state.store(BatchSlot::kReady, std::memory_order_relaxed);  // it reaches no pixel
        continue;
      }
      slots[i].region = *region;
      slots[i].sigma = sigma;
      if (!keeps) {
        ahead.push_back(i);
        continue;
      }
      if (kept_next.size() <= i) kept_next.resize(i + 1);
      kept_next[i].key = {ShapeKey::of(d.path, d.paint, ctm), *region, sigma, budget};
      slots[i].coverage = kept_masks.find(i, kept_next[i].key);
      if (slots[i].coverage) {
        slots[i].state.store(BatchSlot::kReady, std::memory_order_relaxed);
        continue;
      }
      ahead.push_back(i);
    } else if (drawn_ok && clips_agree(d.paint.anti_alias) && drawn.size() < kMaxDrawnAhead &&
               d.path.verbs().size() >= CoverageCache::kMinVerbs && !d.paint.shader &&
               d.paint.blend_mode == BlendMode::SrcOver && d.paint.color.a >= 1) {
      const auto box = composite_region(*clip, target.bounds, &d.path, d.paint, ctm, 0);
      const auto solid = cairo_solid_pixel(d.paint.color);
      if (!box || !solid) continue;
      slots[i].kind = BatchSlot::Kind::Drawn;
      // The draw ahead works from its key, a copy of what it needs of this canvas: the draws in order may
      // clip and restore meanwhile.
      DrawnAhead& a = drawn.emplace_back();
      a.index = i;
      a.solid = *solid;
      a.key = {ShapeKey::of(d.path, d.paint, ctm), matrix_of(cr), clips_, target.bounds, device_of()};
      a.kept = AheadCache::of_this_thread().find(a.key);
      if (a.kept) {
        slots[i].state.store(BatchSlot::kReady, std::memory_order_relaxed);
        continue;
      }
      a.made.box = *box;
      a.made.stride = static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_A8, target.bounds.width()));
      a.made.alpha =
          Scratch<std::uint8_t>::take_for_overwrite(a.made.stride * static_cast<std::size_t>(target.bounds.height()));
    }
  }
  const bool any_kept =
      std::any_of(slots.begin(), slots.end(), [](const BatchSlot& s) { return s.coverage != nullptr; });
  if (ahead.empty() && drawn.empty() && !any_kept) {
    for (const PathDraw& d : draws) draw_shape(&d.path, d.paint);
    return;
  }

  const auto drawn_of = [&](std::size_t i) -> DrawnAhead& {
    return *std::find_if(drawn.begin(), drawn.end(), [&](const DrawnAhead& a) { return a.index == i; });
  };
  const auto work_out_here = [&](std::size_t i) {
    BatchSlot& slot = slots[i];
    const PathDraw& d = draws[i];
    try {
      if (slot.kind == BatchSlot::Kind::Coverage) {
        Mask mask = shape_coverage(d.path, d.paint, ctm, slot.region, slot.sigma, budget);
        std::vector<IRect> parts = covered_parts(mask, slot.region);
        slot.coverage = std::make_shared<const detail::PreparedCoverage>(
            detail::PreparedCoverage{slot.region, std::move(mask), std::move(parts)});
      } else {
        // Cairo draws into an alpha picture of the same size and place, through the same clip: each
        // pixel then holds the coverage the draw would have blended with.
        DrawnAhead& ahead_draw = drawn_of(i);
        AheadCoverage& made = ahead_draw.made;
        const AheadKey& key = ahead_draw.key;
        // Only the box is read back: only it starts clear.
        for (std::int32_t y = made.box.top; y < made.box.bottom; ++y) {
          std::uint8_t* row = made.alpha.data() + static_cast<std::size_t>(y - key.bounds.top) * made.stride +
                              static_cast<std::size_t>(made.box.left - key.bounds.left);
          std::memset(row, 0, static_cast<std::size_t>(made.box.width()));
        }
        CairoSurfacePtr surface(cairo_image_surface_create_for_data(made.alpha.data(), CAIRO_FORMAT_A8,
                                                                    key.bounds.width(), key.bounds.height(),
                                                                    static_cast<int>(made.stride)));
        cairo_surface_set_device_scale(surface.get(), key.device[2], key.device[3]);
        cairo_surface_set_device_offset(surface.get(), key.device[0], key.device[1]);
        CairoPtr scratch(cairo_create(surface.get()));
        for (const detail::ClipRecord& c : key.clips) {
          set_matrix_of(scratch.get(), c.matrix);
          apply_clip(scratch.get(), c);
        }
        set_matrix_of(scratch.get(), key.matrix);
        draw_on_cairo(scratch.get(), &d.path, d.paint, ctm, false);
        cairo_surface_flush(surface.get());
        if (cairo_status(scratch.get()) != CAIRO_STATUS_SUCCESS) slot.failed = true;
      }
    } catch (...) {
      // Drawn in its turn instead; the slot must become ready whatever was thrown, or the draws in order
      // would wait for it for ever.
      slot.failed = true;
    }
    slot.state.store(BatchSlot::kReady, std::memory_order_release);
    slot.state.notify_all();
  };
  // Isolated: a thread working one out must not pick up a helper's loop, which may wait for the draws in
  // order, and so for this very one.
  const auto work_out = [&](std::size_t i) { tbb::this_task_arena::isolate([&] { work_out_here(i); }); };
  const auto take = [&](std::size_t i) {
    std::uint8_t waiting = BatchSlot::kWaiting;
    return slots[i].state.compare_exchange_strong(waiting, BatchSlot::kTaken, std::memory_order_acq_rel);
  };

  std::atomic<std::size_t> next{0};   // the next of `ahead` for a helper to take
  std::atomic<std::size_t> done{0};   // the draws blended on so far
  std::atomic<std::int64_t> held{0};  // the bytes of coverage worked out and not yet blended on
  // The bytes a draw's coverage will hold (an estimate: the region, without a mask blur's margin).
  const auto bytes_of = [&](std::size_t i) { return area_of(slots[i].region); };
  tbb::task_group helpers;
  // Should a draw in order, or the start of a helper, throw, the helpers are let go (none waits any
  // longer) before the error goes on.
  struct ReleaseHelpers {
    std::atomic<std::size_t>& done;
    std::atomic<std::size_t>& next;
    std::size_t count;
    tbb::task_group& helpers;
    ~ReleaseHelpers() {
      if (std::uncaught_exceptions() == 0) return;
      next.store(count);
      done.store(count, std::memory_order_release);
      done.notify_all();
      helpers.wait();
    }
  } release{done, next, draws.size(), helpers};
  // The draws ahead first: each is one long Cairo draw.
  for (const DrawnAhead& a : drawn) {
    if (a.kept) continue;
    helpers.run([&, i = a.index] {
      if (take(i)) work_out(i);
    });
  }
  const int helper_count = std::max(1, tbb::this_task_arena::max_concurrency() - 1);
  if (!ahead.empty()) {
    for (int k = 0; k < helper_count; ++k) {
      helpers.run([&] {
        for (std::size_t at = next.fetch_add(1); at < ahead.size(); at = next.fetch_add(1)) {
          const std::size_t i = ahead[at];
          const std::int64_t bytes = bytes_of(i);
          // Waits while the coverage held ahead is at its bound, unless the draws before this one are all
          // blended on (then nothing else is held for long).
          for (std::size_t d = done.load(std::memory_order_acquire);
               d < i && held.load(std::memory_order_acquire) + bytes > kBatchAheadBytes;
               d = done.load(std::memory_order_acquire)) {
            done.wait(d, std::memory_order_acquire);
          }
          if (!take(i)) continue;
          slots[i].held = bytes;
          held.fetch_add(bytes, std::memory_order_acq_rel);
          work_out(i);
        }
      });
    }
  }

  for (std::size_t i = 0; i < draws.size(); ++i) {
    BatchSlot& slot = slots[i];
    if (slot.kind != BatchSlot::Kind::InOrder) {
      // Nobody has begun it: it is worked out here; else it is waited for.
      if (take(i)) {
        work_out(i);
      } else {
        for (std::uint8_t st = slot.state.load(std::memory_order_acquire); st != BatchSlot::kReady;
             st = slot.state.load(std::memory_order_acquire)) {
          slot.state.wait(st, std::memory_order_acquire);
        }
      }
    }
    const PathDraw& d = draws[i];
    // The blends may use the pool, but must not pick up a helper's work meanwhile.
    tbb::this_task_arena::isolate([&] {
      if (slot.kind == BatchSlot::Kind::InOrder || slot.failed) {
        draw_shape(&d.path, d.paint);
      } else if (slot.kind == BatchSlot::Kind::Coverage) {
        if (slot.coverage) {
          before_change();
          composite_per_pixel(&d.path, d.paint, slot.coverage.get());
        }
        // Kept for the next batch while the masks stay within the cache's bound; past it, none is.
        if (slot.coverage && kept_bytes <= BatchCoverageCache::kMaxBytes && i < kept_next.size()) {
          kept_bytes += slot.coverage->mask.data.size();
          if (kept_bytes <= BatchCoverageCache::kMaxBytes) {
            kept_next[i].coverage = std::move(slot.coverage);
          } else {
            kept_next.clear();
          }
        }
      } else {
        before_change();
        const Target now = current_target(cr);
        const DrawnAhead& a = drawn_of(i);
        const IRect& box = a.coverage().box;
        blend_coverage(a.coverage(), a.solid, now);
        cairo_surface_mark_dirty_rectangle(now.surface, box.left + now.ox, box.top + now.oy, box.width(), box.height());
      }
    });
    slot.coverage.reset();
    if (slot.held != 0) held.fetch_sub(slot.held, std::memory_order_acq_rel);
    done.store(i + 1, std::memory_order_release);
    done.notify_all();
  }
  done.store(draws.size(), std::memory_order_release);
  done.notify_all();
  helpers.wait();
  kept_masks.keep(std::move(kept_next));
  // Kept only now: an entry replaced earlier could be one that a later draw of the batch was taking.
  for (DrawnAhead& a : drawn) {
    if (a.kept) continue;
    if (slots[a.index].failed) {
      Scratch<std::uint8_t>::give(std::move(a.made.alpha));
    } else {
      AheadCache::of_this_thread().keep(std::move(a.key), std::move(a.made));
    }
  }
}

}  // namespace tessaly::canvas
