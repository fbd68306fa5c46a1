// Draws that one Cairo operator makes exactly, and radial gradients and shrunk pictures worked out for Cairo.

#include "canvas/canvas.hpp"

#include "canvas/detail/cairo_draw.hpp"

#include <algorithm>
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

// `own`'s pixels, `w` × `h` in rows without gaps, handed to Cairo as a picture sampled as it is, going on
// past its sides as `extend` says.
void wrap_pixels(OwnPicture& own, std::int32_t w, std::int32_t h, cairo_extend_t extend) {
  own.surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(own.pixels.data()),
                                                        CAIRO_FORMAT_ARGB32, w, h,
                                                        static_cast<int>(static_cast<std::size_t>(w) * sizeof(Pixel))));
  own.pattern.reset(cairo_pattern_create_for_surface(own.surface.get()));
  cairo_pattern_set_filter(own.pattern.get(), CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(own.pattern.get(), extend);
}

// The pixels over `box` handed to Cairo as a picture at their place, sampled as they are; user space is
// device space moved by (tx, ty).
void take_as_picture(const IRect& box, std::int32_t tx, std::int32_t ty, OwnPicture& own) {
  own.box = box;
  own.tx = tx;
  own.ty = ty;
  wrap_pixels(own, box.width(), box.height(), CAIRO_EXTEND_NONE);
  // User space to picture space: the picture's first pixel is device pixel (box left, box top).
  cairo_matrix_t to_picture;
  cairo_matrix_init_translate(&to_picture, tx - box.left, ty - box.top);
  cairo_pattern_set_matrix(own.pattern.get(), &to_picture);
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
    wrap_pixels(own, 1, 1, CAIRO_EXTEND_REPEAT);
    return;
  }
  const auto w = static_cast<std::size_t>(box->width()), h = static_cast<std::size_t>(box->height());
  own.pixels = Scratch<Pixel>::take_for_overwrite(w * h);
  fill->fill(*box, own.pixels.data(), w);
  take_as_picture(*box, tx, ty, own);
}

// The device pixels wholly inside `path`'s plain rectangle (user space is device space moved by tx, ty),
// within `bounds`; all of `bounds` without a path. Nullopt for none, or for another shape.
std::optional<IRect> covered_whole(const Path* path, std::int32_t tx, std::int32_t ty, const IRect& bounds) {
  if (!path) return bounds.is_empty() ? std::nullopt : std::optional(bounds);
  const std::optional<Rect> r = path->plain_rect();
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

// Pixels a fill covers whole that are blended here, in bands at once, rather than by Cairo on one thread:
// an opaque gradient's own picture laid as it is (source over leaves its pixels), or a picture over them,
// rounded as Cairo rounds it.
struct Laid {
  IRect pixels;
  const OwnPicture* gradient = nullptr;
  const ImageShader* picture = nullptr;
  std::int32_t px = 0, py = 0;  // device pixel (x, y) shows picture pixel (x − px, y − py)
};

// What an opaque gradient's fill (source over) covers whole of its own picture.
std::optional<Laid> gradient_laid(const OwnPicture& own, const Path* path, const GradientShader& g,
                                  const Paint& paint) {
  if (paint.blend_mode != BlendMode::SrcOver) return std::nullopt;
  if (!std::all_of(g.colors.begin(), g.colors.end(), [](const Color4f& c) { return c.a >= 1; })) return std::nullopt;
  const std::optional<IRect> pixels = covered_whole(path, own.tx, own.ty, own.box);
  if (!pixels) return std::nullopt;
  return Laid{.pixels = *pixels, .gradient = &own};
}

// What a picture filled through a plain rectangle with source over covers whole and reaches, where it is
// sampled as it is (nearest, whole-pixel moves).
std::optional<Laid> picture_laid(cairo_t* cr, const Path& path, const ImageShader& picture, std::int32_t tx,
                                 std::int32_t ty) {
  const Matrix& local = picture.local_matrix;
  if (picture.filter != FilterMode::Nearest || picture.image.is_empty() || !local.is_translate() ||
      local.tx != std::floor(local.tx) || local.ty != std::floor(local.ty) || std::fabs(local.tx) > (1 << 20) ||
      std::fabs(local.ty) > (1 << 20) || !cairo_over_agrees()) {
    return std::nullopt;
  }
  const std::int32_t px = tx + static_cast<std::int32_t>(local.tx), py = ty + static_cast<std::int32_t>(local.ty);
  std::optional<IRect> bounds = clip_extents(cr);
  if (bounds) bounds = bounds->intersect(current_target(cr).bounds);
  if (bounds) bounds = bounds->intersect({px, py, px + picture.image.width(), py + picture.image.height()});
  const std::optional<IRect> pixels = bounds ? covered_whole(&path, tx, ty, *bounds) : std::nullopt;
  if (!pixels) return std::nullopt;
  return Laid{.pixels = *pixels, .picture = &picture, .px = px, .py = py};
}

// Lays `laid` on the draw's target.
void lay(cairo_t* cr, const Laid& laid) {
  const Target target = current_target(cr);
  const IRect& r = laid.pixels;
  if (const OwnPicture* own = laid.gradient) {
    const auto w = static_cast<std::size_t>(own->box.width());
    lay_rows(r, kScanPixel, [&](std::int32_t y) {
      if (own->constant) {
        std::fill_n(target.at(r.left, y), r.width(), *own->constant);
        return;
      }
      const Pixel* from = own->pixels.data() + static_cast<std::size_t>(y - own->box.top) * w +
                          static_cast<std::size_t>(r.left - own->box.left);
      std::copy_n(from, r.width(), target.at(r.left, y));
    });
  } else {
    const std::span<const Pixel> pixels = laid.picture->image.pixels();
    const auto w = static_cast<std::size_t>(laid.picture->image.width());
    lay_rows(r, kBlendPixel, [&](std::int32_t y) {
      const Pixel* from =
          pixels.data() + static_cast<std::size_t>(y - laid.py) * w + static_cast<std::size_t>(r.left - laid.px);
      cairo_over_row(from, target.at(r.left, y), static_cast<std::size_t>(r.width()));
    });
  }
  cairo_surface_mark_dirty_rectangle(target.surface, r.left + target.ox, r.top + target.oy, r.width(), r.height());
}

// The strips of `rect` (user space) around `inner` (device pixels inside it), as a path on `cr`, each with
// its corners as they are.
void emit_strips(cairo_t* cr, const Rect& rect, const IRect& inner, std::int32_t tx, std::int32_t ty) {
  cairo_new_path(cr);
  for (const Rect& r : rect.around(inner.to_rect().offset(static_cast<float>(-tx), static_cast<float>(-ty)))) {
    if (!(r.left < r.right && r.top < r.bottom)) continue;
    cairo_move_to(cr, r.left, r.top);
    cairo_line_to(cr, r.right, r.top);
    cairo_line_to(cr, r.right, r.bottom);
    cairo_line_to(cr, r.left, r.bottom);
    cairo_close_path(cr);
  }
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
  // Where a plain picture or an opaque gradient covers pixels whole, those are laid here (see Laid); Cairo
  // draws the rest, before them: it treats a surface nothing was drawn on yet (a new layer) apart.
  std::optional<Laid> laid;
  std::int32_t tx = 0, ty = 0;
  if (own.pattern) {
    laid = gradient_laid(own, path, *paint.shader->as_gradient(), paint);
    tx = own.tx;
    ty = own.ty;
    if (laid && !path) {
      lay(cr, *laid);
      return;
    }
  } else if (path && paint.shader && paint.shader->as_image() && paint.style == PaintStyle::Fill && alpha >= 1 &&
             clip_is_rect && paint.blend_mode == BlendMode::SrcOver) {
    if (const auto moved = whole_translation(cr)) {
      std::tie(tx, ty) = *moved;
      laid = picture_laid(cr, *path, *paint.shader->as_image(), tx, ty);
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
      // The rectangle less the pixels laid below: four strips along its sides, each with the rectangle's
      // own edges where it has them, so that each pixel left is covered as the rectangle covers it.
      emit_strips(cr, *path->plain_rect(), laid->pixels, tx, ty);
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
  if (laid) lay(cr, *laid);
}

void Canvas::draw_with_cairo(const Path* path, const Paint& paint) {
  if (path && fill_in_bands(*path, paint)) return;
  draw_on_cairo(context_->cr.get(), path, paint, total_matrix(), clip_is_rect_);
}

}  // namespace tessaly::canvas
