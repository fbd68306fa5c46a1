#include "censoring/triangle.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "canvas/shader.hpp"
#include "canvas/surface.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/float_cast.hpp"

namespace tessaly::censoring {

using namespace canvas;

Rect triangle_region(const Rect& bounds, float frame_width, float frame_height) {
  const float gx = frame_width / 20, gy = frame_height / 20;
  // max_num and min_num pass over a not-a-number side, so it lands on the frame's edge.
  return {min_num(max_num(rnd(bounds.left - gx), 0), frame_width - 1),
          min_num(max_num(rnd(bounds.top - gy), 0), frame_height - 1),
          min_num(max_num(rnd(bounds.right + gx), 1), frame_width),
          min_num(max_num(rnd(bounds.bottom + gy), 1), frame_height)};
}

std::int32_t triangle_budget(std::uint32_t vertex_count, const Rect& region, float frame_width, float frame_height) {
  return saturate_cast<std::int32_t>(
      rnd(static_cast<float>(vertex_count) * (region.height() * region.width()) / (frame_height * frame_width)));
}

std::int32_t bounded_triangle_budget(std::int32_t budget, const Rect& region) {
  const double most = std::floor(static_cast<double>(region.width()) * region.height() / kPixelsPerTriangleVertex);
  return budget > most ? saturate_cast<std::int32_t>(std::max(most, 0.0)) : budget;
}

std::vector<IntPoint> triangle_vertices(std::span<const IntPoint> edges, std::int32_t budget, float accuracy,
                                        std::int32_t width, std::int32_t height) {
  std::vector<IntPoint> set;
  if (width <= 0 || height <= 0) return set;
  const std::int64_t grid =
      std::max<std::int64_t>(5, saturate_cast<std::int64_t>((1.0f - accuracy) * static_cast<float>(budget)));
  const auto columns = std::max<std::int64_t>(1, std::llround(std::sqrt(static_cast<double>(grid))));
  const std::int64_t rows = (grid + columns - 1) / columns;
  std::int64_t cs = width / columns, rs = height / rows;
  if (cs < 2) cs = 1;
  if (rs < 2) rs = 1;
  // The grid never has more points than the region has pixels.
  for (std::int64_t y = 0, row = 0; y < height; y += rs, ++row) {
    for (std::int64_t x = (row % 2 == 1) ? cs / 2 : 0; x < width; x += cs) {
      const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
      const float jx = std::round(fx + std::cos(fy) * static_cast<float>(rs));
      const float jy = std::round(fy + std::sin(fx) * static_cast<float>(cs));
      set.push_back({std::clamp(saturate_cast<std::int32_t>(jx), 0, width - 1),
                     std::clamp(saturate_cast<std::int32_t>(jy), 0, height - 1)});
    }
  }
  set.push_back({0, 0});
  set.push_back({width - 1, 0});
  set.push_back({width - 1, height - 1});
  set.push_back({0, height - 1});
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  if (std::cmp_less(set.size(), budget)) {
    const std::int64_t missing = budget - static_cast<std::int64_t>(set.size());
    const std::int64_t step = static_cast<std::int64_t>(edges.size()) / missing;
    if (step > 0) {
      for (std::size_t i = 0; i < edges.size(); i += static_cast<std::size_t>(step)) set.push_back(edges[i]);
      std::sort(set.begin(), set.end());
      set.erase(std::unique(set.begin(), set.end()), set.end());
    }
  }
  return set;
}

config::Color triangle_fill_color(std::span<const IntPoint> vertices, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                  float alpha, std::span<const std::uint8_t> rgba, std::int32_t width) {
  const std::int64_t x = (std::int64_t{vertices[a].x} + vertices[b].x + vertices[c].x) / 3;
  const std::int64_t y = (std::int64_t{vertices[a].y} + vertices[b].y + vertices[c].y) / 3;
  const auto alpha_byte = saturate_cast<std::uint8_t>(std::clamp(std::round(alpha * 255.0f), 0.0f, 255.0f));
  const std::int64_t at = (y * width + x) * 4;
  if (at < 0 || static_cast<std::size_t>(at) + 4 > rgba.size()) return config::Color::from_argb(alpha_byte, 0, 0, 0);
  const auto i = static_cast<std::size_t>(at);
  return config::Color::from_argb(alpha_byte, rgba[i], rgba[i + 1], rgba[i + 2]);
}

namespace {

// The region of the frame as premultiplied red, green, blue, alpha bytes (the centroid colours read them in
// that order; the frame's own order is blue first).
std::vector<std::uint8_t> read_region(const Image& image, std::int32_t left, std::int32_t top, std::int32_t w,
                                      std::int32_t h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
  for (std::int32_t y = 0; y < h; ++y) {
    const std::int32_t sy = top + y;
    if (sy < 0 || sy >= image.height()) continue;
    for (std::int32_t x = 0; x < w; ++x) {
      const std::int32_t sx = left + x;
      if (sx < 0 || sx >= image.width()) continue;
      const Pixel p = image.pixel(sx, sy);
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4];
      o[0] = pixel_r(p);
      o[1] = pixel_g(p);
      o[2] = pixel_b(p);
      o[3] = pixel_a(p);
    }
  }
  return out;
}

Path triangle_path(std::span<const IntPoint> v, const std::array<std::uint32_t, 3>& t) {
  Path p;
  p.move_to(static_cast<float>(v[t[0]].x), static_cast<float>(v[t[0]].y));
  p.line_to(static_cast<float>(v[t[1]].x), static_cast<float>(v[t[1]].y));
  p.line_to(static_cast<float>(v[t[2]].x), static_cast<float>(v[t[2]].y));
  p.close();
  return p;
}

StrokeJoin join_of(config::TriangleLineJoin j) {
  switch (j) {
    case config::TriangleLineJoin::Round:
      return StrokeJoin::Round;
    case config::TriangleLineJoin::Bevel:
      return StrokeJoin::Bevel;
    default:
      return StrokeJoin::Miter;
  }
}

Paint stroke_paint(BlendMode mode, float width, config::TriangleLineJoin join) {
  Paint p;
  p.anti_alias = true;
  p.blend_mode = mode;
  p.style = PaintStyle::Stroke;
  p.stroke_width = width;
  p.stroke_join = join_of(join);
  return p;
}

}  // namespace

GeneralResult<void> paint_triangles(const config::TriangleCensorEffectConfig& config, Canvas& canvas,
                                    const Image& image, const Rect& region, float stroke_width,
                                    std::span<const std::array<std::uint32_t, 3>> triangles,
                                    std::span<const IntPoint> vertices) {
  if (image.is_empty()) return std::unexpected(GeneralError("Failed to read pixels from image"));
  const auto left = saturate_cast<std::int32_t>(region.left), top = saturate_cast<std::int32_t>(region.top);
  const auto w = saturate_cast<std::int32_t>(region.width()), h = saturate_cast<std::int32_t>(region.height());
  if (w <= 0 || h <= 0) return {};
  const float s = stroke_width;
  const Rect whole = Rect::from_wh(static_cast<float>(w), static_cast<float>(h));
  const Rect source = Rect::from_xywh(static_cast<float>(left), static_cast<float>(top), whole.width(), whole.height());
  const auto* fill_solid = std::get_if<config::Color>(&config.fill_color);
  const auto* stroke_solid = std::get_if<config::Color>(&config.stroke_color);

  if (!fill_solid) {
    const float fill_alpha = std::get<config::AutomaticColor>(config.fill_color).alpha;
    const std::vector<std::uint8_t> px = read_region(image, left, top, w, h);
    Paint paint;
    paint.anti_alias = true;
    paint.stroke_width = s;
    paint.stroke_join = join_of(config.line_join);
    paint.blend_mode = BlendMode::SrcOver;
    if (!stroke_solid) {
      // Every triangle's edges take its own colour.
      paint.style = PaintStyle::StrokeAndFill;
      for (const auto& t : triangles) {
        paint.set_argb(triangle_fill_color(vertices, t[0], t[1], t[2], fill_alpha, px, w).argb);
        canvas.draw_path(triangle_path(vertices, t), paint);
      }
      return {};
    }
    paint.style = s != 0 ? PaintStyle::StrokeAndFill : PaintStyle::Fill;
    Path outline;
    for (const auto& t : triangles) {
      paint.set_argb(triangle_fill_color(vertices, t[0], t[1], t[2], fill_alpha, px, w).argb);
      const Path p = triangle_path(vertices, t);
      canvas.draw_path(p, paint);
      outline.add_path(p);
    }
    if (s == 0) return {};
    if (stroke_solid->alpha() < 255) {
      // Translucent lines start from the image, not from the triangles' colours.
      auto shader = Shader::image(image, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest,
                                  Matrix::translate(-static_cast<float>(left), -static_cast<float>(top)));
      if (!shader) return std::unexpected(GeneralError("Failed to create shader from image"));
      Paint under = stroke_paint(BlendMode::Src, s, config.line_join);
      under.shader = *shader;
      canvas.draw_path(outline, under);
    }
    Paint lines = stroke_paint(BlendMode::SrcOver, s, config.line_join);
    lines.set_argb(stroke_solid->argb);
    canvas.draw_path(outline, lines);
    return {};
  }

  Paint fill;
  fill.anti_alias = true;
  fill.set_argb(fill_solid->argb);
  if (!stroke_solid) {
    if (fill_solid->alpha() < 255) {
      Paint copy;
      copy.blend_mode = BlendMode::Src;
      canvas.draw_image_rect(image, source, whole, FilterMode::Nearest, &copy);
    }
    fill.blend_mode = BlendMode::SrcOver;
    canvas.draw_rect(whole, fill);
    if (s == 0) return {};
    const float stroke_alpha = std::get<config::AutomaticColor>(config.stroke_color).alpha;
    const std::vector<std::uint8_t> px = read_region(image, left, top, w, h);
    Paint lines = stroke_paint(BlendMode::Src, s, config.line_join);
    for (const auto& t : triangles) {
      lines.set_argb(triangle_fill_color(vertices, t[0], t[1], t[2], stroke_alpha, px, w).argb);
      canvas.draw_path(triangle_path(vertices, t), lines);
    }
    return {};
  }
  fill.blend_mode = BlendMode::Src;
  canvas.draw_rect(whole, fill);
  if (s == 0) return {};
  Path outline;
  for (const auto& t : triangles) outline.add_path(triangle_path(vertices, t));
  Paint lines = stroke_paint(BlendMode::Src, s, config.line_join);
  lines.set_argb(stroke_solid->argb);
  canvas.draw_path(outline, lines);
  if (fill_solid->alpha() < 255 || stroke_solid->alpha() < 255) {
    Paint behind;
    behind.blend_mode = BlendMode::DstOver;
    canvas.draw_image_rect(image, source, whole, FilterMode::Nearest, &behind);
  }
  return {};
}

namespace {

struct Mesh {
  std::vector<IntPoint> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};

// Blur the region, keep its Sobel edges above the threshold, and place the vertices on them.
GeneralResult<Mesh> make_mesh(const config::TriangleCensorEffectConfig& config, const Image& image, const Rect& region,
                              std::int32_t budget) {
  const auto w = saturate_cast<std::int32_t>(std::ceil(region.width()));
  const auto h = saturate_cast<std::int32_t>(std::ceil(region.height()));
  auto aux = Surface::make(w, h);
  if (!aux) return std::unexpected(GeneralError("Failed to create auxiliary surface"));
  auto crop = ImageFilter::image(image, region, Rect::from_wh(region.width(), region.height()), FilterMode::Cubic);
  if (!crop) return std::unexpected(GeneralError("Failed to create image filter"));
  auto blur = ImageFilter::blur(config.blur, config.blur, TileMode::Clamp, crop);
  if (!blur) return std::unexpected(GeneralError("Failed to create blur image filter"));
  Paint blurred;
  blurred.image_filter = blur;
  aux->canvas().draw_paint(blurred);

  auto child = Shader::image(aux->snapshot(), TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest);
  if (!child) return std::unexpected(GeneralError("Failed to read pixels from auxiliary canvas"));
  UniformBlock u;
  u.add_float(config.threshold / 255.0f);
  const std::array<Shader, 1> children = {*child};
  auto threshold = effects::edge_threshold_effect().make_shader(u.bytes(), children);
  if (!threshold) return std::unexpected(threshold.error());
  Paint edges;
  edges.shader = *threshold;
  aux->canvas().draw_paint(edges);

  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
  if (!aux->read_pixels(PixelFormat::Rgba8888Premul, buffer, static_cast<std::size_t>(w) * 4, 0, 0, w, h)) {
    return std::unexpected(GeneralError("Failed to read pixels from auxiliary canvas"));
  }
  std::vector<IntPoint> edge_points;
  for (std::size_t i = 0; i < buffer.size() / 4; ++i) {
    if (buffer[i * 4] == 0) {
      edge_points.push_back({static_cast<std::int32_t>(i % static_cast<std::size_t>(w)),
                             static_cast<std::int32_t>(i / static_cast<std::size_t>(w))});
    }
  }
  Mesh mesh;
  mesh.vertices = triangle_vertices(edge_points, budget, config.accuracy, saturate_cast<std::int32_t>(region.width()),
                                    saturate_cast<std::int32_t>(region.height()));
  mesh.triangles = delaunay_triangles(mesh.vertices);
  return mesh;
}

}  // namespace

GeneralResult<void> paint_triangle_step(const config::TriangleCensorEffectConfig& config, const EffectStep& step,
                                        std::optional<float> inverse_stroke_size) {
  const auto fw = static_cast<float>(step.image.width()), fh = static_cast<float>(step.image.height());
  if (step.image.is_empty()) return std::unexpected(GeneralError("Failed to create auxiliary surface"));
  const bool inverse = step.inverse();
  if (!inverse && !step.outline) return {};
  if (inverse) step.paint.reset();
  const Rect region = inverse ? step.frame_rect() : triangle_region(step.bounds, fw, fh);
  const std::int32_t budget =
      bounded_triangle_budget(inverse ? saturate_cast<std::int32_t>(static_cast<double>(config.vertex_count))
                                      : triangle_budget(config.vertex_count, region, fw, fh),
                              region);
  float edge_width = 0;
  if (inverse) {
    edge_width = inverse_stroke_size ? *inverse_stroke_size * step.scale : 0;
  } else if (config.stroke_size != 0) {
    edge_width = max_num(1, rnd(config.stroke_size * step.scale));
  }
  auto mesh = make_mesh(config, step.image, region, budget);
  if (!mesh) return std::unexpected(mesh.error());

  GeneralResult<void> drawn;
  if (inverse) {
    drawn = paint_triangles(config, step.canvas, step.image, region, edge_width, mesh->triangles, mesh->vertices);
  } else if (step.feather != 0) {
    step.canvas.save_layer();
    step.paint.blend_mode = BlendMode::Src;
    step.canvas.draw_path(*step.outline, step.paint);
    Paint src_in;
    src_in.blend_mode = BlendMode::SrcIn;
    step.canvas.save_layer(region, &src_in);
    step.canvas.translate(region.left, region.top);
    drawn = paint_triangles(config, step.canvas, step.image, region, edge_width, mesh->triangles, mesh->vertices);
    step.canvas.restore();
    step.canvas.restore();
  } else {
    step.canvas.save();
    step.canvas.clip_path(*step.outline, ClipOp::Intersect, true);
    step.canvas.translate(region.left, region.top);
    drawn = paint_triangles(config, step.canvas, step.image, region, edge_width, mesh->triangles, mesh->vertices);
    step.canvas.restore();
  }
  if (!drawn) return std::unexpected(drawn.error().context("While drawing triangles"));
  return {};
}

}  // namespace tessaly::censoring
