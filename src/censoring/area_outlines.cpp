/*
 * Turns detections into the areas to censor and paints an effect image through them. Detections
 * are first grouped, by joining or one by one; each group then becomes a line area, a rectangle
 * turned along the fitted line of its members' centres, or an upright box, together with the
 * bounds its softened drawing reaches. Painting gathers the areas' outlines into a single path,
 * fills it with the effect, then lays an inner shadow and last a border over it, both clipped to
 * that path. Boxes have y pointing down, and angles are radians until a path is turned.
 */
#include "censoring/area_outlines.hpp"

#include <cmath>
#include <limits>

#include "censoring/config_color.hpp"
#include "censoring/float_cast.hpp"
#include "censoring/joining.hpp"
#include "censoring/line_areas.hpp"
#include "core/panic.hpp"

namespace tessaly::censoring {
namespace {

using config::CensorAreaShape;
// Drawn in a box of 24 by 24 units from the origin; the divisions by 24 where the heart is placed
// depend on that size.
constexpr std::string_view kHeartSvg =
    "M12,24l-1.7-1.7C4.1,16.2,0,12.1,0,7.2C0,3.2,2.9,0,6.6,0c2.1,0,4.1,1.1,5.4,2.7C13.3,1.1,15.3,0,17.4,0C21.1,0,24,"
    "3.2,24,7.2c0,4.9-4.1,9-10.3,15.1L12,24z";

Box round_box(float l, float t, float r, float b) {
  return {std::round(l), std::round(t), std::round(r), std::round(b)};
}
// An area's extent in whole pixels: the near edges rounded down, the far ones up, so that every pixel a
// box touches is covered.
Box round_box_outward(float l, float t, float r, float b) {
  return {std::floor(l), std::floor(t), std::ceil(r), std::ceil(b)};
}
Box grow(const Box& b, float by) { return round_box_outward(b.left - by, b.top - by, b.right + by, b.bottom + by); }

// The smallest box around all members; a group without members gives a default box instead of
// reading its front.
Box union_box(const std::vector<Detection>& members) {
  if (members.empty()) return {};
  Box u = members.front().box;
  for (std::size_t i = 1; i < members.size(); ++i) {
    const Box& b = members[i].box;
    u = {std::fmin(u.left, b.left), std::fmin(u.top, b.top), std::fmax(u.right, b.right),
         std::fmax(u.bottom, b.bottom)};
  }
  return u;
}

// The end of every rotated fit, the axis cases included: the rectangle grown by the feathering (a heart kept
// square), and its bounds as the rotated rectangle's extent, grown by the feathering's reach.
CensorArea finish_rotated(std::vector<Detection> members, float cx, float cy, float width, float height, float angle,
                          float d, CensorAreaShape shape) {
  // Feathering adds 1.2 d on each side here and the bounds gain another 2.4 d below: with d = 5, a
  // width of 100 becomes 112 and the bounds reach 12 pixels further.
  if (d > 0) {
    width = std::round(width + 2.4f * d);
    height = std::round(height + 2.4f * d);
  }
  // Squared after the feathering, by the longer side, so the heart never gets narrower than the
  // fit.
  if (shape == CensorAreaShape::Heart) {
    const float side = std::fmax(width, height);
    width = side;
    height = side;
  }
  // Half extents of a turned rectangle add up through the absolute sine and cosine: 100 by 20
  // turned by 30 degrees spans about 96.6 by 67.3.
  const float c = std::fabs(std::cos(angle)), s = std::fabs(std::sin(angle));
  const float ext_x = c * width + s * height;
  const float ext_y = c * height + s * width;
  const float left = cx - ext_x * 0.5f, top = cy - ext_y * 0.5f;
  Box bounds = round_box(left, top, left + ext_x, top + ext_y);
  if (d > 0) bounds = grow(bounds, d * 4.8f * 0.5f);
  return {std::move(members), RotatedRect{cx, cy, width, height, angle}, bounds};
}

// Fits a line through the centres of the members' scaled boxes and lays a rectangle along it. The
// extent across the line gives the height, the extent along it the width, and `sw` (half a stroke
// on each side) is added to both. Needs at least one member, since the axis case reads the first
// box.
CensorArea rotated_censor_area(std::vector<Detection> members, const config::CensorAreaConfig& area, float sw,
                               float d) {
  std::vector<Box> boxes;
  std::vector<float> xs, ys;
  for (const Detection& m : members) {
    const Box b = scale_box_by_size(m.box, area.size);
    boxes.push_back(b);
    xs.push_back(0.5f * b.left + 0.5f * b.right);
    ys.push_back(0.5f * b.top + 0.5f * b.bottom);
  }
  const FittedLine fit = fit_line(xs, ys);
  const float m = fit.slope;
  // The axis cases; a vertical fit may come out as either infinity.
  if (m == 0 || std::isinf(m)) {
    // Along an axis the union of the boxes is the fit already, and the general path below would
    // divide by a zero slope.
    Box u = boxes.front();
    for (const Box& b : boxes) {
      u = {std::fmin(u.left, b.left), std::fmin(u.top, b.top), std::fmax(u.right, b.right),
           std::fmax(u.bottom, b.bottom)};
    }
    const float w = u.right - u.left + sw, h = u.bottom - u.top + sw;
    const bool flat = m == 0;
    // A vertical line swaps the sides and turns them by a quarter: a union 20 wide and 100 high
    // becomes 100 by 20 at π/2, which covers the same pixels while the width still runs along the
    // line.
    return finish_rotated(std::move(members), 0.5f * u.left + 0.5f * u.right, 0.5f * u.top + 0.5f * u.bottom,
                          flat ? w : h, flat ? h : w, flat ? 0.0f : 1.5707964f, d, area.shape);
  }
  const float theta = std::atan(m);
  const float root = std::sqrt(m * m + 1.0f);
  // Signed distance of a point from the fitted line, positive on the side of larger y.
  auto delta = [&](float x, float y) { return (y - x * m + (fit.px * m - fit.py)) / root; };
  float lo1 = kInfinity, hi1 = -kInfinity;
  // The extent across the line is measured on the ellipse inscribed in each box, not on its
  // corners, which keeps the band narrower.
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    const double a = (b.right - b.left) * 0.5f, bb = (b.bottom - b.top) * 0.5f;
    const double md = m;
    const double t = a / bb;
    const double s = std::copysign(1.0, -md);
    // In units of the half height, the line v = q - m·u passes through the box corner (t, s), and
    // the quadratic finds where it cuts the ellipse; the larger root is the crossing nearer that
    // corner. For m = 1 and a square of half side 10, q = 0 and u = 0.707, so the points lie 7.07
    // pixels off the centre on each axis and 10 pixels from a line through it.
    const double q = s + md * t;
    const double A = 1.0 / (t * t) + md * md;
    const double B = -2.0 * md * q;
    const double u = (std::sqrt(B * B - 4.0 * A * (q * q - 1.0)) - B) / (2.0 * A);
    const double v = q - md * u;
    // The factor -s puts the first point on the side of smaller y for either sign of the slope, so
    // the first points alone give the minimum and their mirror images the maximum.
    const double du = -s * bb * u, dv = -s * bb * v;
    const float p1x = static_cast<float>(xs[i] + du), p1y = static_cast<float>(ys[i] + dv);
    const float p2x = static_cast<float>(xs[i] - du), p2y = static_cast<float>(ys[i] - dv);
    lo1 = std::fmin(lo1, delta(p1x, p1y));
    hi1 = std::fmax(hi1, delta(p2x, p2y));
  }
  // The line moves sideways to the middle of the band: with distances from -10 to 14 it shifts by
  // 2 pixels along its normal.
  const float mid = (hi1 + lo1) * 0.5f;
  const float qx = fit.px - mid * std::sin(theta), qy = fit.py + mid * std::cos(theta);
  // From here on distances are taken from the perpendicular through (qx, qy), whose slope is -1/m,
  // which gives positions along the fitted line.
  const float c = 1.0f / m;
  const float k = -c * qx - qy;
  const float l = std::sqrt(c * c + 1.0f);
  const float sin_t = std::sin(theta), cos_t = std::cos(theta);
  float lo2 = kInfinity, hi2 = -kInfinity;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    const float a = (b.right - b.left) * 0.5f, bb = (b.bottom - b.top) * 0.5f;
    // The ellipse's radius in the direction of the line, so e - r and e + r are where the ellipse
    // ends along it.
    const float r = std::sqrt(a * a * bb * bb / (a * a * sin_t * sin_t + bb * bb * cos_t * cos_t));
    const float e = (ys[i] + c * xs[i] + k) / l;
    lo2 = std::fmin(lo2, e - r);
    hi2 = std::fmax(hi2, e + r);
  }
  const float height = hi1 - lo1, width = hi2 - lo2;
  // Dividing by m turned the sign of `e` around for falling slopes. Without this factor the two
  // ends would land on the wrong sides of (qx, qy) when m < 0.
  const float sigma = std::isnan(m) ? std::nanf("") : (m < 0 ? -1.0f : 1.0f);
  const float phx = sigma * hi2 * cos_t + qx, phy = sigma * hi2 * sin_t + qy;
  const float plx = sigma * lo2 * cos_t + qx, ply = sigma * lo2 * sin_t + qy;
  return finish_rotated(std::move(members), (plx + phx) * 0.5f, (ply + phy) * 0.5f, width + sw, height + sw, theta, d,
                        area.shape);
}

}  // namespace

// Scales around the centre: a side from 0 to 100 at size 1.5 gains 25 at each end and runs from
// -25 to 125. Size 1 only rounds outward.
Box scale_box_by_size(const Box& b, float size) {
  const float k = size - 1.0f;
  const float ex = (b.right - b.left) * k * 0.5f;
  const float ey = (b.bottom - b.top) * k * 0.5f;
  return round_box_outward(b.left - ex, b.top - ey, b.right + ex, b.bottom + ey);
}

// Order matters: the box is squared first, then scaled by the area's size, then grown by half the
// stroke and the feathering, so neither of those two is multiplied by the size.
CensorArea aligned_censor_area(std::vector<Detection> members, const Box& box, const config::CensorAreaConfig& area,
                               bool stroke_present, float stroke_size, float scale) {
  const float e = stroke_width_for(stroke_present, stroke_size, scale) * 0.5f;
  const float d = feather_pixels(area.feathering, scale);
  Box b = box;
  if (area.shape == CensorAreaShape::Circle || area.shape == CensorAreaShape::Heart) {
    const float w = b.right - b.left, h = b.bottom - b.top;
    // Circles and hearts get a square of the mean side around the same centre: 100 by 60 becomes
    // 80 by 80, losing 10 at the left and right and gaining 10 above and below.
    const float a = (w + h) * 0.5f;
    const float dx = (a - w) * 0.5f, dy = (a - h) * 0.5f;
    b = round_box(b.left - dx, b.top - dy, b.right + dx, b.bottom + dy);
  }
  b = scale_box_by_size(b, area.size);
  b = grow(b, e);
  Box bounds = b;
  if (d > 0) {
    b = grow(b, 2.4f * d * 0.5f);
    // Starts from the already grown box, so with d = 5 the bounds lie 6 + 12 pixels outside the
    // unfeathered box, before rounding.
    bounds = grow(b, d * 4.8f * 0.5f);
  }
  return {std::move(members), b, bounds};
}

std::vector<CensorArea> build_censor_areas(const config::CensorAreaConfig& area,
                                           const std::optional<config::CensorAreaJoiningConfig>& joining,
                                           bool stroke_present, float stroke_size, std::vector<Detection> detections,
                                           float surface_width, float surface_height, float scale) {
  std::vector<std::vector<Detection>> groups;
  if (joining) {
    groups = join_detections(area.size, joining->leniency, joining->same_content_only, std::move(detections));
  } else {
    for (Detection& d : detections) groups.push_back({std::move(d)});
  }

  // Line areas receive the unscaled union of each group, with the size passed along; the surface's
  // size matters only to them.
  if (area.shape == CensorAreaShape::Line) {
    std::vector<DetectionGroup> line_groups;
    for (auto& members : groups) {
      const Box box = union_box(members);
      line_groups.push_back({std::move(members), box});
    }
    return build_line_areas(std::move(line_groups), area.size, area.feathering, stroke_present, stroke_size, scale,
                            surface_width, surface_height);
  }

  const float sw = stroke_width_for(stroke_present, stroke_size, scale);
  const float d = feather_pixels(area.feathering, scale);
  std::vector<CensorArea> areas;
  areas.reserve(groups.size());
  for (auto& members : groups) {
    // A single centre gives no direction to turn to, so lone detections stay upright even when
    // rotation is on.
    if (members.size() >= 2 && joining && joining->rotate) {
      areas.push_back(rotated_censor_area(std::move(members), area, sw, d));
    } else {
      // The box must be computed before the members are moved into the area.
      const Box box = union_box(members);
      areas.push_back(aligned_censor_area(std::move(members), box, area, stroke_present, stroke_size, scale));
    }
  }
  return areas;
}

// Joins like `build_censor_areas` but yields plain upright boxes: no shape, stroke, feathering or
// rotation. The union is scaled as a whole, not each member.
std::vector<DetectionGroup> build_simple_censor_areas(
    float size, const std::optional<config::CensorSimpleAreaJoiningConfig>& joining,
    std::vector<Detection> detections) {
  std::vector<DetectionGroup> out;
  if (joining) {
    for (auto& members : join_detections(size, joining->leniency, joining->same_content_only, std::move(detections))) {
      const Box box = scale_box_by_size(union_box(members), size);
      out.push_back({std::move(members), box});
    }
  } else {
    for (Detection& d : detections) {
      const Box box = scale_box_by_size(d.box, size);
      out.push_back({{std::move(d)}, box});
    }
  }
  return out;
}

canvas::Path heart_path() {
  // Parsed once, on the first call; later calls copy the kept path.
  static const canvas::Path heart = [] {
    auto parsed = canvas::Path::from_svg(kHeartSvg);
    if (!parsed) TESSALY_PANIC("The heart outline does not parse: {}", parsed.error().message());
    return *parsed;
  }();
  return heart;
}

void add_area_shape_to_path(canvas::Path& path, const AreaRect& rect, CensorAreaShape shape, float radius) {
  if (const auto* aligned = std::get_if<canvas::Rect>(&rect)) {
    const canvas::Rect& r = *aligned;
    switch (shape) {
      case CensorAreaShape::Rectangle:
        path.add_round_rect(r, radius, radius);
        break;
      case CensorAreaShape::Circle:
        path.add_circle(r.right * 0.5f + r.left * 0.5f, r.bottom * 0.5f + r.top * 0.5f,
                        std::fmax(r.right - r.left, r.bottom - r.top) * 0.5f);
        break;
      case CensorAreaShape::Ellipse:
        path.add_oval(r);
        break;
      case CensorAreaShape::Heart:
        // Scaled first, then moved: for a rectangle 48 wide the heart is stretched by 2 and its
        // left edge lands on `r.left`.
        path.add_path(heart_path(), canvas::Matrix::translate(r.left, r.top) *
                                        canvas::Matrix::scale((r.right - r.left) / 24.0f, (r.bottom - r.top) / 24.0f));
        break;
      case CensorAreaShape::Line:
        break;  // line areas are always rotated
    }
    return;
  }
  const auto& r = std::get<RotatedRect>(rect);
  // The shape is built upright around its centre, then turned about that same centre, so the
  // corner radius and the heart follow the rotation.
  const canvas::Rect box{r.center_x - r.width * 0.5f, r.center_y - r.height * 0.5f,
                         r.center_x - r.width * 0.5f + r.width, r.center_y - r.height * 0.5f + r.height};
  canvas::Path shape_path;
  switch (shape) {
    case CensorAreaShape::Rectangle:
      shape_path.add_round_rect(box, radius, radius);
      break;
    case CensorAreaShape::Circle:
    case CensorAreaShape::Ellipse:
      shape_path.add_oval(box);
      break;  // a turned circle area is an ellipse
    case CensorAreaShape::Heart:
      shape_path.add_path(heart_path(), canvas::Matrix::translate(box.left, box.top) *
                                            canvas::Matrix::scale(r.width / 24.0f, r.height / 24.0f));
      break;
    case CensorAreaShape::Line:
      shape_path.add_rect(box);
      break;
  }
  path.add_path(shape_path, canvas::Matrix::rotate_deg(r.angle * 57.29578f, r.center_x, r.center_y));
}

// Without areas it returns before touching `paint`; otherwise the caller's paint is reset and
// keeps the fill's settings afterwards.
Result<void, GeneralError> paint_clip_areas(const std::vector<CensorArea>& areas, const config::CensorAreaConfig& area,
                                            const std::optional<config::CensorStrokeConfig>& stroke,
                                            const std::optional<config::CensorShadowConfig>& shadow,
                                            const canvas::Image& effect_image, canvas::Canvas& canvas,
                                            canvas::Paint& paint, float scale) {
  if (areas.empty()) return {};
  const float radius = area.rounding * scale;
  const float d = feather_pixels(area.feathering, scale);
  // A stroke with a size other than zero is at least one pixel wide, even when scaling rounds it
  // down to 0.
  const float h =
      (!stroke || stroke->size == 0) ? 0.0f : std::fmax(std::round(stroke_pixels(stroke->size, scale)), 1.0f);

  canvas::Path area_path;
  // All outlines share one path, so overlapping areas are filled and blurred as one shape.
  for (const CensorArea& a : areas) add_area_shape_to_path(area_path, a.rect, area.shape, radius);

  auto shader = canvas::Shader::image(effect_image, canvas::TileMode::Clamp, canvas::TileMode::Clamp,
                                      canvas::FilterMode::Nearest);
  if (!shader) return std::unexpected(shader.error().context("Failed to create image shader"));
  paint.reset();
  paint.blend_mode = canvas::BlendMode::Src;
  paint.anti_alias = true;
  if (d > 0) paint.mask_filter = canvas::MaskFilter::blur(d);
  paint.shader = std::move(*shader);
  canvas.draw_path(area_path, paint);

  if (shadow) {
    // An inner shadow: the areas shrunk by the shadow size (and the stroke), filled inside out.
    const float o = (shadow->size * scale + h) * -2.0f;
    const float w = o * 0.5f;
    canvas::Path inner;
    for (const CensorArea& a : areas) {
      AreaRect shrunk = a.rect;
      if (auto* rr = std::get_if<RotatedRect>(&shrunk)) {
        rr->width += o;
        rr->height += o;
      } else {
        auto& ar = std::get<canvas::Rect>(shrunk);
        ar = {std::round(ar.left - w), std::round(ar.top - w), std::round(ar.right + w), std::round(ar.bottom + w)};
      }
      add_area_shape_to_path(inner, shrunk, area.shape, std::fmax(radius + w, 0.0f));
    }
    inner.offset(shadow->offset_x * scale, shadow->offset_y * scale);
    // Inverse filling paints everything outside the shrunk shapes; clipped to the areas, only a
    // rim along their inner edges remains, which the offset makes thicker on one side.
    inner.set_fill_type(canvas::FillType::InverseWinding);
    canvas::Paint shadow_paint;
    shadow_paint.color = color4f(shadow->color);
    shadow_paint.anti_alias = true;
    shadow_paint.mask_filter = canvas::MaskFilter::blur(d + scale * shadow->blur);
    canvas.save();
    canvas.clip_path(area_path, canvas::ClipOp::Intersect, true);
    canvas.draw_path(inner, shadow_paint);
    canvas.restore();
  }

  if (h > 0) {
    // Only the inner half of the stroke shows: it is clipped to the areas' union.
    const std::optional<canvas::Path> outline = area_path.simplify();
    if (!outline) return std::unexpected(GeneralError("Failed to simplify path for painting border"));
    canvas::Paint border;
    border.style = canvas::PaintStyle::Stroke;
    // Twice the width, as the stroke is centred on the outline and the clip removes its outer
    // half: h = 3 draws 6 pixels and shows 3.
    border.stroke_width = 2.0f * h;
    border.color = color4f(stroke->color);
    border.blend_mode = canvas::BlendMode::SrcOver;
    border.anti_alias = true;
    canvas.save();
    canvas.clip_path(*outline, canvas::ClipOp::Intersect, true);
    canvas.draw_path(*outline, border);
    canvas.restore();
  }
  return {};
}

}  // namespace tessaly::censoring
