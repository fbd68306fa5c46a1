// Draws that one Cairo operator makes exactly, and radial gradients and shrunk pictures worked out for Cairo.

#include "canvas/canvas.hpp"

#include "canvas/detail/cairo_draw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/detail/cairo_agreement.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/composite_rows.hpp"
#include "canvas/detail/draw_target.hpp"
#include "canvas/detail/radial_fill.hpp"
#include "canvas/detail/scaled_picture.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas {

using namespace detail;  // NOLINT(google-build-using-namespace): the canvas's own internals

namespace {

// A source's pixels worked out here (the same bytes Cairo's shading or resampling gives, see
// detail/radial_fill.hpp and detail/scaled_picture.hpp) and handed to Cairo as a picture over the pixels
// the draw can touch, which Cairo then blends on as it would the source. Empty (Cairo works the source out
// itself) where the state is not one these take.
struct OwnPicture {
  std::vector<Pixel> pixels;
  CairoSurfacePtr surface;
  CairoPatternPtr pattern;
  IRect box;                    // the device pixels it stands for
  std::int32_t tx = 0, ty = 0;  // user space is device space moved by these
  // One pixel for all of them (a gradient of one colour), held as a picture of one pixel repeated, which
  // Cairo blends as a plain colour of that pixel.
  std::optional<Pixel> constant;

  OwnPicture() = default;
  OwnPicture(const OwnPicture&) = delete;
  OwnPicture& operator=(const OwnPicture&) = delete;
  ~OwnPicture() {
    // Cairo must let go of the pixels before they go back.
    if (surface) cairo_surface_finish(surface.get());
    if (pixels.capacity() > 0) Scratch<Pixel>::give(std::move(pixels));
  }
};

// The pixels over `box` handed to Cairo as a picture at their place, sampled as they are; user space is
// device space moved by (tx, ty).
void take_as_picture(const IRect& box, std::int32_t tx, std::int32_t ty, OwnPicture& own) {
  const auto w = static_cast<std::size_t>(box.width());
  own.box = box;
  own.tx = tx;
  own.ty = ty;
  own.surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(own.pixels.data()),
                                                        CAIRO_FORMAT_ARGB32, box.width(), box.height(),
                                                        static_cast<int>(w * sizeof(Pixel))));
  own.pattern.reset(cairo_pattern_create_for_surface(own.surface.get()));
  // User space to picture space: the picture's first pixel is device pixel (box left, box top).
  cairo_matrix_t to_picture;
  cairo_matrix_init_translate(&to_picture, tx - box.left, ty - box.top);
  cairo_pattern_set_matrix(own.pattern.get(), &to_picture);
  cairo_pattern_set_filter(own.pattern.get(), CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(own.pattern.get(), CAIRO_EXTEND_NONE);
}

// The whole-pixel translation that `cr`'s transform is, if it is one.
std::optional<std::pair<std::int32_t, std::int32_t>> whole_translation(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || m.x0 != std::floor(m.x0) || m.y0 != std::floor(m.y0) ||
      std::fabs(m.x0) > (1 << 20) || std::fabs(m.y0) > (1 << 20)) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::int32_t>(m.x0), static_cast<std::int32_t>(m.y0)};
}

// A radial gradient fill's pixels, under a whole-pixel translation and a clip of whole pixels, where this
// Cairo's gradients are ours.
void make_own_gradient(cairo_t* cr, const Path* path, const GradientShader& g, OwnPicture& own) {
  if (!radial_fill_agrees()) return;
  const auto moved = whole_translation(cr);
  if (!moved) return;
  const auto [tx, ty] = *moved;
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
  if (const std::optional<Pixel> one = fill->constant()) {
    own.box = *box;
    own.tx = tx;
    own.ty = ty;
    own.constant = one;
    own.pixels.assign(1, *one);
    own.surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(own.pixels.data()),
                                                          CAIRO_FORMAT_ARGB32, 1, 1, sizeof(Pixel)));
    own.pattern.reset(cairo_pattern_create_for_surface(own.surface.get()));
    cairo_pattern_set_filter(own.pattern.get(), CAIRO_FILTER_NEAREST);
    cairo_pattern_set_extend(own.pattern.get(), CAIRO_EXTEND_REPEAT);
    return;
  }
  const auto w = static_cast<std::size_t>(box->width()), h = static_cast<std::size_t>(box->height());
  own.pixels = Scratch<Pixel>::take_for_overwrite(w * h);
  fill->fill(*box, own.pixels.data(), w);
  take_as_picture(*box, tx, ty, own);
}

// The rectangle a path of one plain rectangle outlines (as Path::add_rect makes it, either way round).
std::optional<Rect> plain_rect(const Path& path) {
  using Verb = Path::Verb;
  static constexpr std::array kRect{Verb::Move, Verb::Line, Verb::Line, Verb::Line, Verb::Close};
  const auto& verbs = path.verbs();
  const auto& p = path.points();
  if (!std::equal(verbs.begin(), verbs.end(), kRect.begin(), kRect.end()) || p.size() != 4) return std::nullopt;
  const bool clockwise = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
  const bool counter = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
  if (!clockwise && !counter) return std::nullopt;
  return Rect{p[0].x, p[0].y, p[2].x, p[2].y}.sorted();
}

// The device pixels wholly inside `path`'s plain rectangle (user space is device space moved by tx, ty),
// within `bounds`; all of `bounds` without a path. Nullopt for none, or for another shape.
std::optional<IRect> covered_whole(const Path* path, std::int32_t tx, std::int32_t ty, const IRect& bounds) {
  if (!path) return bounds.is_empty() ? std::nullopt : std::optional(bounds);
  const std::optional<Rect> r = plain_rect(*path);
  if (!r) return std::nullopt;
  const auto inward = [](double v, bool up, std::int32_t lo, std::int32_t hi) {
    const double whole = up ? std::ceil(v) : std::floor(v);
    return static_cast<std::int32_t>(std::clamp(whole, static_cast<double>(lo), static_cast<double>(hi)));
  };
  const IRect inner{inward(static_cast<double>(r->left) + tx, true, bounds.left, bounds.right),
                    inward(static_cast<double>(r->top) + ty, true, bounds.top, bounds.bottom),
                    inward(static_cast<double>(r->right) + tx, false, bounds.left, bounds.right),
                    inward(static_cast<double>(r->bottom) + ty, false, bounds.top, bounds.bottom)};
  if (inner.is_empty()) return std::nullopt;
  return inner;
}

// `row(y)` for each row of `box`, in bands at once.
template <class Row>
void lay_rows(const IRect& box, std::int64_t cost, Row&& row) {
  run_in_bands(box.top, box.bottom, RowWork{.per_row = box.width() * cost}, [&](std::int32_t top, std::int32_t bottom) {
    for (std::int32_t y = top; y < bottom; ++y) row(y);
  });
}

// Lays the pixels of an opaque gradient's own picture that its fill covers whole, which source over leaves
// as the picture's pixels; those pixels, or nullopt where there are none.
std::optional<IRect> lay_opaque_gradient(cairo_t* cr, const OwnPicture& own, const Path* path, const GradientShader& g,
                                         const Paint& paint) {
  if (paint.blend_mode != BlendMode::SrcOver) return std::nullopt;
  if (!std::all_of(g.colors.begin(), g.colors.end(), [](const Color4f& c) { return c.a >= 1; })) return std::nullopt;
  const std::optional<IRect> laid = covered_whole(path, own.tx, own.ty, own.box);
  if (!laid) return std::nullopt;
  const Target target = current_target(cr);
  const auto w = static_cast<std::size_t>(own.box.width());
  lay_rows(*laid, kScanPixel, [&](std::int32_t y) {
    if (own.constant) {
      std::fill_n(target.at(laid->left, y), laid->width(), *own.constant);
      return;
    }
    const Pixel* from = own.pixels.data() + static_cast<std::size_t>(y - own.box.top) * w +
                        static_cast<std::size_t>(laid->left - own.box.left);
    std::copy_n(from, laid->width(), target.at(laid->left, y));
  });
  cairo_surface_mark_dirty_rectangle(target.surface, laid->left + target.ox, laid->top + target.oy, laid->width(),
                                     laid->height());
  return laid;
}

// Blends the pixels of a picture filled through a plain rectangle with source over that the rectangle
// covers whole and the picture reaches, sampled as they are (nearest, whole-pixel moves), rounded as
// Cairo rounds them; those pixels, or nullopt where there are none.
std::optional<IRect> lay_picture_over(cairo_t* cr, const Path& path, const ImageShader& picture, std::int32_t tx,
                                      std::int32_t ty) {
  const Matrix& local = picture.local_matrix;
  if (picture.filter != FilterMode::Nearest || picture.image.is_empty() || !local.is_translate() ||
      local.tx != std::floor(local.tx) || local.ty != std::floor(local.ty) || std::fabs(local.tx) > (1 << 20) ||
      std::fabs(local.ty) > (1 << 20) || !cairo_over_agrees()) {
    return std::nullopt;
  }
  // Device pixel (x, y) shows picture pixel (x − px, y − py).
  const std::int32_t px = tx + static_cast<std::int32_t>(local.tx), py = ty + static_cast<std::int32_t>(local.ty);
  const Target target = current_target(cr);
  std::optional<IRect> bounds = clip_extents(cr);
  if (bounds) bounds = bounds->intersect(target.bounds);
  if (bounds) bounds = bounds->intersect({px, py, px + picture.image.width(), py + picture.image.height()});
  const std::optional<IRect> laid = bounds ? covered_whole(&path, tx, ty, *bounds) : std::nullopt;
  if (!laid) return std::nullopt;
  const std::span<const Pixel> pixels = picture.image.pixels();
  const auto w = static_cast<std::size_t>(picture.image.width());
  lay_rows(*laid, kBlendPixel, [&](std::int32_t y) {
    const Pixel* from =
        pixels.data() + static_cast<std::size_t>(y - py) * w + static_cast<std::size_t>(laid->left - px);
    cairo_over_row(from, target.at(laid->left, y), static_cast<std::size_t>(laid->width()));
  });
  cairo_surface_mark_dirty_rectangle(target.surface, laid->left + target.ox, laid->top + target.oy, laid->width(),
                                     laid->height());
  return laid;
}

// The strips of `rect` (user space) around `inner` (device pixels inside it), as a path on `cr`.
void emit_strips(cairo_t* cr, const Rect& rect, const IRect& inner, std::int32_t tx, std::int32_t ty) {
  const double il = inner.left - tx, it = inner.top - ty, ir = inner.right - tx, ib = inner.bottom - ty;
  const auto box = [&](double l, double t, double r, double b) {
    if (!(l < r && t < b)) return;
    cairo_move_to(cr, l, t);
    cairo_line_to(cr, r, t);
    cairo_line_to(cr, r, b);
    cairo_line_to(cr, l, b);
    cairo_close_path(cr);
  };
  cairo_new_path(cr);
  box(rect.left, rect.top, rect.right, it);
  box(rect.left, ib, rect.right, rect.bottom);
  box(rect.left, it, il, ib);
  box(ir, it, rect.right, ib);
}

// A shrunk picture painted through a clip of whole pixels, in device space on a target of its own pixels:
// its pixels over the clip in `pixels`, and the clip; nullopt where Cairo resamples it itself (and where
// this Cairo's shrunk pictures are not ours).
std::optional<IRect> own_scaled_picture(cairo_t* cr, const ImageShader& image, std::vector<Pixel>& pixels) {
  if (image.filter != FilterMode::Cubic || !scaled_picture_agrees()) return std::nullopt;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  if (m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || m.x0 != 0 || m.y0 != 0) return std::nullopt;
  // Cairo maps the source through its own inverse of the transform: that must be the identity too.
  double ux = 1, uy = 0, vx = 0, vy = 1, ox = 0, oy = 0;
  cairo_device_to_user_distance(cr, &ux, &uy);
  cairo_device_to_user_distance(cr, &vx, &vy);
  cairo_device_to_user(cr, &ox, &oy);
  if (ux != 1 || uy != 0 || vx != 0 || vy != 1 || ox != 0 || oy != 0) return std::nullopt;
  cairo_surface_t* drawn_on = cairo_get_group_target(cr);
  if (cairo_surface_get_type(drawn_on) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(drawn_on) != CAIRO_FORMAT_ARGB32) {
    return std::nullopt;
  }
  double sx = 0, sy = 0, dx = 0, dy = 0;
  cairo_surface_get_device_scale(drawn_on, &sx, &sy);
  cairo_surface_get_device_offset(drawn_on, &dx, &dy);
  if (sx != 1 || sy != 1 || dx != 0 || dy != 0) return std::nullopt;
  std::optional<IRect> box = clip_extents(cr);
  if (box) box = box->intersect(current_target(cr).bounds);
  if (!box || box->is_empty()) return std::nullopt;
  const std::optional<Matrix> to_picture = image.local_matrix.invert();
  if (!to_picture) return std::nullopt;
  const std::optional<ScaledPicture> scaled = ScaledPicture::make(image, to_cairo(*to_picture), *box);
  if (!scaled) return std::nullopt;
  const auto w = static_cast<std::size_t>(box->width()), h = static_cast<std::size_t>(box->height());
  pixels = Scratch<Pixel>::take_for_overwrite(w * h);
  scaled->fill(pixels.data(), w);
  return box;
}

}  // namespace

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

// The draw as Cairo makes it on `cr`, whose transform is `ctm`. Under a clip of whole pixels
// (`clip_is_rect`) a radial gradient fill's pixels may be worked out here instead.
void detail::draw_on_cairo(cairo_t* cr, const Path* path, const Paint& paint, const Matrix& ctm, bool clip_is_rect) {
  const float alpha = std::clamp(paint.color.a, 0.0f, 1.0f);
  OwnPicture own;
  if (paint.shader && paint.shader->as_gradient() && paint.style == PaintStyle::Fill && alpha >= 1 && clip_is_rect &&
      !(path && path->is_inverse_fill())) {
    make_own_gradient(cr, path, *paint.shader->as_gradient(), own);
  }
  // The pixels a fill covers whole, where it is a plain picture or an opaque gradient, are laid here in bands
  // at once (a rectangle's edge strips, and the rest, left to Cairo): Cairo blends on one thread.
  std::optional<IRect> laid;
  std::int32_t tx = 0, ty = 0;
  if (own.pattern) {
    laid = lay_opaque_gradient(cr, own, path, *paint.shader->as_gradient(), paint);
    tx = own.tx;
    ty = own.ty;
    if (laid && !path) return;
  } else if (path && paint.shader && paint.shader->as_image() && paint.style == PaintStyle::Fill && alpha >= 1 &&
             clip_is_rect && paint.blend_mode == BlendMode::SrcOver) {
    if (const auto moved = whole_translation(cr)) {
      std::tie(tx, ty) = *moved;
      laid = lay_picture_over(cr, *path, *paint.shader->as_image(), tx, ty);
    }
  }
  // A picture is painted through the clip (draw_image_rect on whole pixels): the clip is the area sampled.
  if (paint.shader && paint.shader->as_image() && !path && alpha >= 1 && clip_is_rect &&
      (paint.blend_mode == BlendMode::SrcOver || paint.blend_mode == BlendMode::DstOut)) {
    if (const std::optional<IRect> box = own_scaled_picture(cr, *paint.shader->as_image(), own.pixels)) {
      if (paint.blend_mode == BlendMode::SrcOver && cairo_over_agrees()) {
        // Source over, rounded as Cairo rounds it, blended here.
        const Target target = current_target(cr);
        const auto w = static_cast<std::size_t>(box->width());
        for (std::int32_t y = box->top; y < box->bottom; ++y) {
          cairo_over_row(own.pixels.data() + static_cast<std::size_t>(y - box->top) * w, target.at(box->left, y), w);
        }
        cairo_surface_mark_dirty_rectangle(target.surface, box->left + target.ox, box->top + target.oy, box->width(),
                                           box->height());
        return;
      }
      take_as_picture(*box, 0, 0, own);
    }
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
    if (laid) {
      // The rectangle less the pixels laid above: four strips along its sides, each with the rectangle's
      // own edges where it has them, so that each pixel left is covered as the rectangle covers it.
      emit_strips(cr, *plain_rect(*path), *laid, tx, ty);
    } else {
      emit_path(cr, *path);
    }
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

void Canvas::draw_with_cairo(const Path* path, const Paint& paint) {
  draw_on_cairo(context_->cr.get(), path, paint, total_matrix(), clip_is_rect_);
}

}  // namespace tessaly::canvas
