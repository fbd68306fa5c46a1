#include "canvas/detail/draw_target.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "canvas/detail/cairo_util.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace tessaly::canvas::detail {

constexpr std::string_view kDrawTargetLogTarget = "tessaly_lib::canvas";

// A draw that cannot be made is left out, and why goes to the log.
void log_skipped_draw(std::string_view operation, const GeneralError& error) {
  TESSALY_WARN_TO(kDrawTargetLogTarget, "{} was left out: {}", operation, error_chain_text(error));
}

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
void apply_clip(cairo_t* cr, const ClipRecord& clip) {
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
ClipRecord device_clip(cairo_t* cr, const IRect& r) { return {r, {}, matrix_of(cr), ClipOp::Intersect, false}; }

// The device boxes a clip lets through when each of its clips is all or nothing at every pixel: a
// rectangle of whole device pixels, or a path of rectangles on whole device pixels that lie apart, under a
// whole-pixel translation (however anti-aliased, such a clip covers each pixel whole or not at all).
// Nullopt for any other clip.
std::optional<std::vector<IRect>> whole_pixel_boxes(std::span<const ClipRecord> clips) {
  std::optional<std::vector<IRect>> boxes;
  const auto whole = [](double v) { return std::isfinite(v) && v == std::floor(v) && std::fabs(v) < (1 << 24); };
  for (const ClipRecord& c : clips) {
    std::vector<IRect> these;
    if (c.device) {
      these.push_back(*c.device);
    } else {
      const std::array<double, 6>& m = c.matrix;  // Cairo's xx, yx, xy, yy, x0, y0
      if (c.op != ClipOp::Intersect || c.path.is_inverse_fill() || m[0] != 1 || m[1] != 0 || m[2] != 0 || m[3] != 1 ||
          !whole(m[4]) || !whole(m[5])) {
        return std::nullopt;
      }
      using V = Path::Verb;
      const std::vector<V>& verbs = c.path.verbs();
      const std::vector<Point>& p = c.path.points();
      if (verbs.size() % 5 != 0 || p.size() != verbs.size() / 5 * 4) return std::nullopt;
      for (std::size_t k = 0; k < verbs.size(); k += 5) {
        if (verbs[k] != V::Move || verbs[k + 1] != V::Line || verbs[k + 2] != V::Line || verbs[k + 3] != V::Line ||
            verbs[k + 4] != V::Close) {
          return std::nullopt;
        }
        const Point* q = &p[k / 5 * 4];
        const bool across_first = q[0].y == q[1].y && q[1].x == q[2].x && q[2].y == q[3].y && q[3].x == q[0].x;
        const bool down_first = q[0].x == q[1].x && q[1].y == q[2].y && q[2].x == q[3].x && q[3].y == q[0].y;
        if (!across_first && !down_first) return std::nullopt;
        const double left = std::min(q[0].x, q[2].x) + m[4], right = std::max(q[0].x, q[2].x) + m[4];
        const double top = std::min(q[0].y, q[2].y) + m[5], bottom = std::max(q[0].y, q[2].y) + m[5];
        if (!whole(left) || !whole(right) || !whole(top) || !whole(bottom)) return std::nullopt;
        const IRect r{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right),
                      static_cast<std::int32_t>(bottom)};
        if (r.is_empty()) continue;
        // Overlapping rectangles could wind either way.
        if (std::any_of(these.begin(), these.end(), [&](const IRect& o) { return r.intersect(o).has_value(); })) {
          return std::nullopt;
        }
        these.push_back(r);
      }
    }
    if (!boxes) {
      boxes = std::move(these);
      continue;
    }
    std::vector<IRect> both;
    for (const IRect& a : *boxes) {
      for (const IRect& b : these) {
        if (const auto i = a.intersect(b)) both.push_back(*i);
      }
    }
    boxes = std::move(both);
  }
  return boxes;
}

}  // namespace tessaly::canvas::detail
