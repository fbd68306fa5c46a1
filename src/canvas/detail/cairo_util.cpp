#include "canvas/detail/cairo_util.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tessaly::canvas::detail {

namespace {

const cairo_user_data_key_t kImageKey{};

}  // namespace

CairoSurfacePtr image_surface(const Image& image) {
  auto* keep = new Image(image);
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(const_cast<Pixel*>(image.pixels().data())),
                                          CAIRO_FORMAT_ARGB32, image.width(), image.height(), image.width() * 4);
  if (cairo_surface_set_user_data(s, &kImageKey, keep, [](void* p) { delete static_cast<Image*>(p); }) !=
      CAIRO_STATUS_SUCCESS) {
    delete keep;
  }
  return CairoSurfacePtr(s);
}

namespace {

// Cairo keeps coordinates as 24.8 fixed-point numbers and fails beyond ±2^23 device pixels; a point far
// outside any surface is moved in to this distance, where the shape's part over the surface hardly moves.
constexpr double kDeviceLimit = 1 << 21;

// The point in user space, moved within the device limit when it lies beyond it (or is no number).
struct DevicePoint {
  double x, y;
};
DevicePoint within_limit(cairo_t* cr, Point p) {
  double dx = p.x, dy = p.y;
  cairo_user_to_device(cr, &dx, &dy);
  if (std::fabs(dx) <= kDeviceLimit && std::fabs(dy) <= kDeviceLimit) return {p.x, p.y};
  dx = std::fmax(std::fmin(dx, kDeviceLimit), -kDeviceLimit);
  dy = std::fmax(std::fmin(dy, kDeviceLimit), -kDeviceLimit);
  cairo_device_to_user(cr, &dx, &dy);
  return {dx, dy};
}

}  // namespace

void emit_path(cairo_t* cr, const Path& path) {
  cairo_new_path(cr);
  const auto& pts = path.points();
  std::size_t pi = 0;
  DevicePoint current{};
  for (Path::Verb v : path.verbs()) {
    switch (v) {
      case Path::Verb::Move:
        current = within_limit(cr, pts[pi++]);
        cairo_move_to(cr, current.x, current.y);
        break;
      case Path::Verb::Line:
        current = within_limit(cr, pts[pi++]);
        cairo_line_to(cr, current.x, current.y);
        break;
      case Path::Verb::Quad: {
        const DevicePoint c = within_limit(cr, pts[pi]), p = within_limit(cr, pts[pi + 1]);
        pi += 2;
        // The cubic that traces the same quadratic.
        cairo_curve_to(cr, current.x + 2.0 / 3.0 * (c.x - current.x), current.y + 2.0 / 3.0 * (c.y - current.y),
                       p.x + 2.0 / 3.0 * (c.x - p.x), p.y + 2.0 / 3.0 * (c.y - p.y), p.x, p.y);
        current = p;
        break;
      }
      case Path::Verb::Cubic: {
        const DevicePoint a = within_limit(cr, pts[pi]), b = within_limit(cr, pts[pi + 1]),
                          c = within_limit(cr, pts[pi + 2]);
        pi += 3;
        cairo_curve_to(cr, a.x, a.y, b.x, b.y, c.x, c.y);
        current = c;
        break;
      }
      case Path::Verb::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

namespace {

cairo_extend_t to_extend(TileMode tile) {
  switch (tile) {
    case TileMode::Clamp:
      return CAIRO_EXTEND_PAD;
    case TileMode::Repeat:
      return CAIRO_EXTEND_REPEAT;
    case TileMode::Mirror:
      return CAIRO_EXTEND_REFLECT;
    case TileMode::Decal:
      return CAIRO_EXTEND_NONE;
  }
  return CAIRO_EXTEND_PAD;
}

}  // namespace

namespace {

cairo_filter_t to_filter(FilterMode filter) {
  switch (filter) {
    case FilterMode::Nearest:
      return CAIRO_FILTER_NEAREST;
    case FilterMode::Linear:
      return CAIRO_FILTER_BILINEAR;
    case FilterMode::Cubic:
      return CAIRO_FILTER_GOOD;
  }
  return CAIRO_FILTER_NEAREST;
}

}  // namespace

// A Cairo pattern for a gradient or picture shader; null for a pixel-kernel shader.
CairoPatternPtr make_pattern(const Shader& shader) {
  if (const ImageShader* img = shader.as_image()) {
    CairoSurfacePtr surface = image_surface(img->image);
    CairoPatternPtr pattern(cairo_pattern_create_for_surface(surface.get()));
    // The pattern matrix maps user space into picture space.
    const cairo_matrix_t m = to_cairo(*img->local_matrix.invert());
    cairo_pattern_set_matrix(pattern.get(), &m);
    cairo_pattern_set_extend(pattern.get(), to_extend(img->tile_x));
    cairo_pattern_set_filter(pattern.get(), to_filter(img->filter));
    return pattern;
  }
  if (const GradientShader* g = shader.as_gradient()) {
    CairoPatternPtr pattern(g->kind == GradientShader::Kind::Linear
                                ? cairo_pattern_create_linear(g->p0.x, g->p0.y, g->p1.x, g->p1.y)
                                : cairo_pattern_create_radial(g->p0.x, g->p0.y, 0, g->p0.x, g->p0.y, g->radius));
    for (std::size_t i = 0; i < g->colors.size(); ++i) {
      const Color4f& c = g->colors[i];
      cairo_pattern_add_color_stop_rgba(pattern.get(), g->positions[i], c.r, c.g, c.b, c.a);
    }
    cairo_pattern_set_extend(pattern.get(), to_extend(g->tile));
    return pattern;
  }
  return nullptr;
}

// The operators that Cairo applies exactly as our blend modes are defined (limited to the shape's
// coverage). The "in" and "out" modes Cairo also applies outside the shape, so they go our own way.
std::optional<cairo_operator_t> cairo_operator_for(BlendMode mode) {
  switch (mode) {
    case BlendMode::Clear:
      return CAIRO_OPERATOR_CLEAR;
    case BlendMode::Src:
      return CAIRO_OPERATOR_SOURCE;
    case BlendMode::Dst:
      return CAIRO_OPERATOR_DEST;
    case BlendMode::SrcOver:
      return CAIRO_OPERATOR_OVER;
    case BlendMode::DstOver:
      return CAIRO_OPERATOR_DEST_OVER;
    case BlendMode::DstOut:
      return CAIRO_OPERATOR_DEST_OUT;
    case BlendMode::Plus:
      return CAIRO_OPERATOR_ADD;
    case BlendMode::SrcIn:
    case BlendMode::DstIn:
    case BlendMode::SrcOut:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

cairo_line_join_t to_join(StrokeJoin join) {
  switch (join) {
    case StrokeJoin::Miter:
      return CAIRO_LINE_JOIN_MITER;
    case StrokeJoin::Round:
      return CAIRO_LINE_JOIN_ROUND;
    case StrokeJoin::Bevel:
      return CAIRO_LINE_JOIN_BEVEL;
  }
  return CAIRO_LINE_JOIN_MITER;
}

}  // namespace

namespace {

cairo_line_cap_t to_cap(StrokeCap cap) {
  switch (cap) {
    case StrokeCap::Butt:
      return CAIRO_LINE_CAP_BUTT;
    case StrokeCap::Round:
      return CAIRO_LINE_CAP_ROUND;
    case StrokeCap::Square:
      return CAIRO_LINE_CAP_SQUARE;
  }
  return CAIRO_LINE_CAP_BUTT;
}

}  // namespace

// Strokes the current path (already in device space) with the paint's pen under `ctm`.
void stroke_current_path(cairo_t* cr, const Paint& paint, const Matrix& ctm) {
  cairo_set_line_join(cr, to_join(paint.stroke_join));
  cairo_set_line_cap(cr, to_cap(paint.stroke_cap));
  cairo_set_miter_limit(cr, paint.stroke_miter);
  if (paint.stroke_width > 0) {
    const cairo_matrix_t m = to_cairo(ctm);
    cairo_set_matrix(cr, &m);
    // A pen wider than the device limit reaches past every surface all the same; the stroker's
    // outline must stay within Cairo's range.
    const double widest = kDeviceLimit / std::max(ctm.mean_scale(), 1e-6f) / std::max(paint.stroke_miter, 1.0f);
    cairo_set_line_width(cr, std::fmin(paint.stroke_width, widest));
  } else {
    // A hairline is one device pixel whatever the transform.
    cairo_identity_matrix(cr);
    cairo_set_line_width(cr, 1.0);
  }
  cairo_stroke(cr);
}

}  // namespace tessaly::canvas::detail
