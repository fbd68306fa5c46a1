#include "censoring/triangle.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/color.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/lru_cache.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "canvas/region_blur.hpp"
#include "canvas/scratch.hpp"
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
  // An accuracy below 0 would spend more than the budget on the grid, up to a point per pixel.
  const float spent = 1.0f - std::clamp(accuracy, 0.0f, 1.0f);
  const std::int64_t grid = std::max<std::int64_t>(5, saturate_cast<std::int64_t>(spent * static_cast<float>(budget)));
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

// The region is read as rows of `w` pixels one after another, as a copy of it would be.
config::Color TriangleRegion::centroid_color(std::span<const IntPoint> vertices, const std::array<std::uint32_t, 3>& t,
                                             float alpha) const {
  const std::int64_t x = (std::int64_t{vertices[t[0]].x} + vertices[t[1]].x + vertices[t[2]].x) / 3;
  const std::int64_t y = (std::int64_t{vertices[t[0]].y} + vertices[t[1]].y + vertices[t[2]].y) / 3;
  const auto alpha_byte = saturate_cast<std::uint8_t>(std::clamp(std::round(alpha * 255.0f), 0.0f, 255.0f));
  const std::int64_t at = y * w + x;
  if (at < 0 || at >= std::int64_t{w} * h) return config::Color::from_argb(alpha_byte, 0, 0, 0);
  const std::int64_t sx = left + at % w, sy = top + at / w;
  if (sx < 0 || sy < 0 || sx >= image.width() || sy >= image.height()) {
    return config::Color::from_argb(alpha_byte, 0, 0, 0);
  }
  const Pixel p = image.pixel(static_cast<std::int32_t>(sx), static_cast<std::int32_t>(sy));
  return config::Color::from_argb(alpha_byte, pixel_r(p), pixel_g(p), pixel_b(p));
}

namespace {

// The share of a row's pixel [column, column + 1) that lies right of an edge running straight across the row
// from x = `top` (on its upper side) to x = `bottom` (on its lower side): the mean over the row's height of
// the pixel's width right of the edge, clamp(column + 1 − x, 0, 1), integrated in closed form.
double share_right_of(double column, double top, double bottom) {
  // An antiderivative of clamp(u, 0, 1).
  const auto rise = [](double u) { return u <= 0 ? 0.0 : u <= 1 ? u * u / 2 : u - 0.5; };
  const double u0 = column + 1 - top, u1 = column + 1 - bottom;
  if (std::fabs(u1 - u0) < 1e-9) return std::clamp(u0, 0.0, 1.0);
  return (rise(u1) - rise(u0)) / (u1 - u0);
}

// One row's colours, summed as each triangle covers each pixel: an edge adds its colour (a triangle's left
// edge) or takes it away (its right edge) in the pixels it crosses by the share it leaves on its right, and
// in full from there on, so the row's running sum is every pixel's colour. Triangles that share an edge add
// and take away at the same places: they split its pixels between them with no seam and nothing counted
// twice. Only the stretches of kChunk pixels that triangles reach are summed; the rest are clear.
class MeshRow {
 public:
  explicit MeshRow(std::size_t width) : width_(width), changes_(4 * (width + 1)), reached_(width / kChunk + 2) {}

  // Adds `colour` (alpha, red, green, blue) right of the edge from x = `top` to x = `bottom` across the row,
  // `sign` 1 on a triangle's left edge and −1 on its right one; x within [0, width].
  void add_edge(double top, double bottom, const std::array<float, 4>& colour, float sign) {
    const auto first = static_cast<std::size_t>(std::floor(std::min(top, bottom)));
    const auto last = std::min(static_cast<std::size_t>(std::floor(std::max(top, bottom))), width_);
    double before = 0;
    for (std::size_t column = first; column <= last + 1 && column <= width_; ++column) {
      const double share = column > last ? 1.0 : share_right_of(static_cast<double>(column), top, bottom);
      add(column, static_cast<float>(share - before) * sign, colour);
      before = share;
    }
  }

  // Marks the pixels [from, to] as reached by a triangle.
  void reach(double from, double to) {
    ++reached_[static_cast<std::size_t>(std::max(from, 0.0)) / kChunk];
    --reached_[std::min(static_cast<std::size_t>(std::max(to, 0.0)), width_) / kChunk + 1];
  }

  // Writes the row's premultiplied pixels (clear where no triangle reached), and leaves the sums cleared for
  // the next row.
  void finish(Pixel* out) {
    std::array<float, 4> sum{};
    std::int32_t reaching = 0;
    for (std::size_t from = 0, chunk = 0; from < width_; from += kChunk, ++chunk) {
      reaching += std::exchange(reached_[chunk], 0);
      const std::size_t to = std::min(width_, from + kChunk);
      if (reaching == 0) {
        sum = {};
        std::fill(out + from, out + to, Pixel{0});
        continue;
      }
      for (std::size_t x = from; x < to; ++x) {
        std::array<std::uint32_t, 4> bytes{};
        for (std::size_t c = 0; c < 4; ++c) {
          sum[c] += std::exchange(changes_[4 * x + c], 0.0f);
          bytes[c] = static_cast<std::uint32_t>(std::clamp(sum[c] + 0.5f, 0.0f, 255.0f));
        }
        out[x] = bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
      }
    }
    std::fill(changes_.end() - 4, changes_.end(), 0.0f);
    std::fill(reached_.begin() + static_cast<std::ptrdiff_t>((width_ + kChunk - 1) / kChunk), reached_.end(), 0);
  }

 private:
  static constexpr std::size_t kChunk = 32;

  void add(std::size_t x, float weight, const std::array<float, 4>& colour) {
    float* at = changes_.data() + 4 * x;
    for (std::size_t c = 0; c < 4; ++c) at[c] += weight * colour[c];
  }

  std::size_t width_;
  std::vector<float> changes_;         // per pixel and channel, the change of the running sum there
  std::vector<std::int32_t> reached_;  // per chunk, the change of the number of triangles that reach it
};

}  // namespace

canvas::Image mesh_fills(const TriangleRegion& px, std::span<const std::array<std::uint32_t, 3>> triangles,
                         std::span<const IntPoint> vertices, float alpha) {
  const auto w = static_cast<std::size_t>(std::max(px.w, 0)), h = static_cast<std::size_t>(std::max(px.h, 0));
  // Every pixel is written. A frame's worth of fresh pages costs more than the fills.
  std::vector<Pixel> pixels = Scratch<Pixel>::take_for_overwrite(w * h);
  // An edge across rows [top, bottom), its x at y being x0 + (y − y0) × slope: worked out from its ends in one
  // order whichever triangle asks, so that the two triangles that share it meet it at the same points.
  struct Edge {
    std::int32_t top, bottom;
    double x0, y0, slope;
    double x_at(std::int32_t y) const { return x0 + (y - y0) * slope; }
  };
  struct Placed {
    std::array<Edge, 3> edges;
    std::int32_t top, bottom;
    std::array<float, 4> colour;  // alpha, red, green, blue as the premultiplied pixel holds them
  };
  std::vector<Placed> all(triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    Placed& t = all[i];
    const Pixel c = argb_to_pixel(px.centroid_color(vertices, triangles[i], alpha).argb);
    t.colour = {float(pixel_a(c)), float(pixel_r(c)), float(pixel_g(c)), float(pixel_b(c))};
    for (std::size_t e = 0; e < 3; ++e) {
      IntPoint p = vertices[triangles[i][e]], q = vertices[triangles[i][(e + 1) % 3]];
      if (q < p) std::swap(p, q);
      const double slope = p.y == q.y ? 0.0 : static_cast<double>(q.x - p.x) / (q.y - p.y);
      t.edges[e] = {std::min(p.y, q.y), std::max(p.y, q.y), static_cast<double>(p.x), static_cast<double>(p.y), slope};
    }
    t.top = std::min({t.edges[0].top, t.edges[1].top, t.edges[2].top});
    t.bottom = std::max({t.edges[0].bottom, t.edges[1].bottom, t.edges[2].bottom});
  }
  const double right_end = static_cast<double>(w);
  const auto fill_rows = [&](std::int32_t top, std::int32_t bottom) {
    std::vector<const Placed*> here;  // the triangles that reach into the band
    for (const Placed& t : all) {
      if (t.top < bottom && t.bottom > top) here.push_back(&t);
    }
    MeshRow row(w);
    for (std::int32_t y = top; y < bottom; ++y) {
      for (const Placed* t : here) {
        if (t->top > y || t->bottom <= y) continue;
        // The two edges across the row (a level one crosses none). Vertices lie on whole rows, so the same two
        // cross it from its upper side to its lower one, the one on the left all the way.
        std::array<std::array<double, 2>, 2> across{};
        std::size_t n = 0;
        for (const Edge& e : t->edges) {
          if (e.top <= y && y < e.bottom && n < 2) {
            across[n++] = {std::clamp(e.x_at(y), 0.0, right_end), std::clamp(e.x_at(y + 1), 0.0, right_end)};
          }
        }
        if (n < 2) continue;
        if (across[1][0] + across[1][1] < across[0][0] + across[0][1]) std::swap(across[0], across[1]);
        row.reach(std::min(across[0][0], across[0][1]), std::max(across[1][0], across[1][1]) + 1);
        row.add_edge(across[0][0], across[0][1], t->colour, 1);
        row.add_edge(across[1][0], across[1][1], t->colour, -1);
      }
      row.finish(pixels.data() + static_cast<std::size_t>(y) * w);
    }
  };
  run_in_bands(0, px.h,
               {.per_row = px.w * kBlendPixel,
                .per_band = static_cast<std::int64_t>(triangles.size()) + px.w * kScanPixel,
                .rows_together = 1},
               fill_rows);
  // The mesh spans the centres of the first and last pixels: the last row and column, half covered by it,
  // take the colours next to them.
  if (w >= 2 && h >= 2) {
    for (std::size_t y = 0; y + 1 < h; ++y) pixels[y * w + w - 1] = pixels[y * w + w - 2];
    std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>((h - 2) * w), w,
                pixels.begin() + static_cast<std::ptrdiff_t>((h - 1) * w));
  }
  return canvas::Image::from_pixels(px.w, px.h, std::move(pixels), Scratch<Pixel>::give);
}

namespace {

Path triangle_path(std::span<const IntPoint> v, const std::array<std::uint32_t, 3>& t) {
  Path p;
  p.move_to(static_cast<float>(v[t[0]].x), static_cast<float>(v[t[0]].y));
  p.line_to(static_cast<float>(v[t[1]].x), static_cast<float>(v[t[1]].y));
  p.line_to(static_cast<float>(v[t[2]].x), static_cast<float>(v[t[2]].y));
  p.close();
  return p;
}

// Every triangle's outline in one path, for lines of one colour over the mesh.
Path mesh_outline(std::span<const IntPoint> v, std::span<const std::array<std::uint32_t, 3>> triangles) {
  Path outline;
  for (const auto& t : triangles) outline.add_path(triangle_path(v, t));
  return outline;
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

namespace {

// What every form of the triangles' drawing works with: the region's pixels (from `left`, `top`), the
// triangles over it and where they go on the canvas (`whole`, the region moved to the origin).
struct TriangleDraw {
  const config::TriangleCensorEffectConfig& config;
  Canvas& canvas;
  const Image& image;
  std::int32_t left, top, w, h;
  float s;  // the stroke width
  std::span<const std::array<std::uint32_t, 3>> triangles;
  std::span<const IntPoint> vertices;
  Rect whole, source;
};

// Each triangle filled with the colour at its centroid; the lines in theirs too, or plain.
Result<void, GeneralError> paint_sampled_fills(const TriangleDraw& d, const config::Color* stroke_solid) {
  const float fill_alpha = std::get<config::AutomaticColor>(d.config.fill_color).alpha;
  const TriangleRegion px{d.image, d.left, d.top, d.w, d.h};
  if (d.s > 0 && !stroke_solid) {
    // Every triangle's edges take its own colour, each over the ones before: a draw per triangle, in one batch
    // (the canvas works out what the triangles cover while it blends the earlier ones on).
    Paint paint = stroke_paint(BlendMode::SrcOver, d.s, d.config.line_join);
    paint.style = PaintStyle::StrokeAndFill;
    std::vector<PathDraw> draws;
    draws.reserve(d.triangles.size());
    for (const auto& t : d.triangles) {
      paint.set_argb(px.centroid_color(d.vertices, t, fill_alpha).argb);
      draws.push_back({triangle_path(d.vertices, t), paint});
    }
    d.canvas.draw_paths(draws);
    return {};
  }
  // The fills tile the region: one pass over it, where a draw per triangle would blend its smoothed edges over
  // the frame (which then shows through the seams) and cost its own coverage. A triangle's own stroke would
  // lie under the grid line drawn over its edges after it, whose pixels those are.
  Paint over;
  over.blend_mode = BlendMode::SrcOver;
  d.canvas.draw_image(mesh_fills(px, d.triangles, d.vertices, fill_alpha), 0, 0, FilterMode::Nearest, &over);
  if (d.s == 0) return {};
  Path outline = mesh_outline(d.vertices, d.triangles);
  std::vector<PathDraw> draws;
  if (stroke_solid->alpha() < 255) {
    // Translucent lines start from the image, not from the triangles' colours.
    auto shader = Shader::image(d.image, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest,
                                Matrix::translate(-static_cast<float>(d.left), -static_cast<float>(d.top)));
    if (!shader) return std::unexpected(GeneralError("Failed to create shader from image"));
    Paint under = stroke_paint(BlendMode::Src, d.s, d.config.line_join);
    under.shader = *shader;
    draws.push_back({outline, under});
  }
  Paint lines = stroke_paint(BlendMode::SrcOver, d.s, d.config.line_join);
  lines.set_argb(stroke_solid->argb);
  draws.push_back({std::move(outline), lines});
  d.canvas.draw_paths(draws);
  return {};
}

// One colour over the region, each triangle's lines in the colour at its centroid.
void paint_solid_fill_sampled_lines(const TriangleDraw& d, const config::Color& fill_solid) {
  Paint fill;
  fill.anti_alias = true;
  fill.set_argb(fill_solid.argb);
  if (fill_solid.alpha() < 255) {
    Paint copy;
    copy.blend_mode = BlendMode::Src;
    d.canvas.draw_image_rect(d.image, d.source, d.whole, FilterMode::Nearest, &copy);
  }
  fill.blend_mode = BlendMode::SrcOver;
  d.canvas.draw_rect(d.whole, fill);
  if (d.s == 0) return;
  const float stroke_alpha = std::get<config::AutomaticColor>(d.config.stroke_color).alpha;
  const TriangleRegion px{d.image, d.left, d.top, d.w, d.h};
  Paint lines = stroke_paint(BlendMode::Src, d.s, d.config.line_join);
  for (const auto& t : d.triangles) {
    lines.set_argb(px.centroid_color(d.vertices, t, stroke_alpha).argb);
    d.canvas.draw_path(triangle_path(d.vertices, t), lines);
  }
}

// One colour over the region and one for every line, the picture behind where either lets it show.
void paint_solid_fill_solid_lines(const TriangleDraw& d, const config::Color& fill_solid,
                                  const config::Color& stroke_solid) {
  Paint fill;
  fill.anti_alias = true;
  fill.set_argb(fill_solid.argb);
  fill.blend_mode = BlendMode::Src;
  d.canvas.draw_rect(d.whole, fill);
  if (d.s == 0) return;
  Path outline = mesh_outline(d.vertices, d.triangles);
  Paint lines = stroke_paint(BlendMode::Src, d.s, d.config.line_join);
  lines.set_argb(stroke_solid.argb);
  d.canvas.draw_path(outline, lines);
  if (fill_solid.alpha() < 255 || stroke_solid.alpha() < 255) {
    Paint behind;
    behind.blend_mode = BlendMode::DstOver;
    d.canvas.draw_image_rect(d.image, d.source, d.whole, FilterMode::Nearest, &behind);
  }
}

}  // namespace

Result<void, GeneralError> paint_triangles(const config::TriangleCensorEffectConfig& config, Canvas& canvas,
                                           const Image& image, const Rect& region, float stroke_width,
                                           std::span<const std::array<std::uint32_t, 3>> triangles,
                                           std::span<const IntPoint> vertices) {
  if (image.is_empty()) return std::unexpected(GeneralError("Failed to read pixels from image"));
  const auto left = saturate_cast<std::int32_t>(region.left), top = saturate_cast<std::int32_t>(region.top);
  const auto w = saturate_cast<std::int32_t>(region.width()), h = saturate_cast<std::int32_t>(region.height());
  if (w <= 0 || h <= 0) return {};
  const Rect whole = Rect::from_wh(static_cast<float>(w), static_cast<float>(h));
  const Rect source = Rect::from_xywh(static_cast<float>(left), static_cast<float>(top), whole.width(), whole.height());
  const TriangleDraw d{config, canvas, image, left, top, w, h, stroke_width, triangles, vertices, whole, source};
  const auto* fill_solid = std::get_if<config::Color>(&config.fill_color);
  const auto* stroke_solid = std::get_if<config::Color>(&config.stroke_color);
  if (!fill_solid) return paint_sampled_fills(d, stroke_solid);
  if (!stroke_solid) {
    paint_solid_fill_sampled_lines(d, *fill_solid);
  } else {
    paint_solid_fill_solid_lines(d, *fill_solid, *stroke_solid);
  }
  return {};
}

namespace {

struct Mesh {
  std::vector<IntPoint> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};

// Blur the region, keep its Sobel edges above the threshold, and place the vertices on them. The blur and
// the edges take what they can of the last region's (`blur`, `edges`): areas that move over a still picture
// blur and mark edges only near the region's sides. The triangulation is the one thing here that runs on
// one thread, and the same vertices give the same triangles: a region with too few edges for vertices of
// their own keeps the grid alone, the same from frame to frame while the region keeps its size, so `last`
// (the last mesh made) serves it again.
// `alongside` runs on the pool's other threads while the triangulation is made.
template <class Alongside>
Result<Mesh, GeneralError> make_mesh(const config::TriangleCensorEffectConfig& config, const Image& image,
                                     const Rect& region, std::int32_t budget, RegionBlur& blur,
                                     effects::RegionEdges& edges, Mesh& last, const Alongside& alongside) {
  const auto w = saturate_cast<std::int32_t>(std::ceil(region.width()));
  const auto h = saturate_cast<std::int32_t>(std::ceil(region.height()));
  const IRect area =
      IRect::from_xywh(saturate_cast<std::int32_t>(region.left), saturate_cast<std::int32_t>(region.top), w, h);
  // Regions lie on whole pixels within the frame.
  if (w <= 0 || h <= 0 ||
      area.to_rect() != Rect::from_xywh(region.left, region.top, static_cast<float>(w), static_cast<float>(h)) ||
      area.intersect(image.bounds()) != area) {
    return std::unexpected(GeneralError("Failed to create auxiliary surface"));
  }
  if (!(config.blur >= 0) || !std::isfinite(config.blur)) {
    return std::unexpected(GeneralError("Failed to create blur image filter"));
  }
  // The edges as the threshold effect marks them, without a picture of the marks.
  const RegionBlur::Rows blurred = blur.blur(image, area, config.blur);
  const std::vector<IntPoint> edge_points = edges.points(blurred.pixels, blurred.stride, area, blur.taken(),
                                                         config.threshold / 255.0f, image.width(), image.height());
  Mesh mesh;
  mesh.vertices = triangle_vertices(edge_points, budget, config.accuracy, saturate_cast<std::int32_t>(region.width()),
                                    saturate_cast<std::int32_t>(region.height()));
  if (mesh.vertices != last.vertices) {
    // Let go first: a failure on the way leaves no triangles kept for other vertices.
    last = {};
    Mesh made{mesh.vertices, {}};
    // This thread triangulates at once; the pool's other threads take `alongside`.
    run_beside([&] { made.triangles = delaunay_triangles(made.vertices); }, alongside);
    last = std::move(made);
  } else {
    alongside();
  }
  mesh.triangles = last.triangles;
  return mesh;
}

// The meshes of the last regions, each kept with the pixels it was made from and the settings that made
// it: a still frame, or a still part of one, takes its mesh again instead of blurring, thresholding and
// triangulating the region anew. The pixels compared are the region's and the two around it that the
// crop's cubic sampling reads. Copying them is a good part of a mesh's cost, so a mesh is kept only
// once its pixels come a second time (seen by a hash of them): content that changes every frame is
// never copied, and a still one is kept from its second frame on.
// Thread rule: per painting thread, in the bound memory; at most kKeptMeshes regions (each up to a frame's pixels), the
// least recently used one replaced, the last region's blur with the pixels it was made from (two buffers of the
// picture's size), and its edges (a byte a pixel of the picture).
class MeshCache {
 public:
  Result<const Mesh*, GeneralError> mesh(const config::TriangleCensorEffectConfig& config, const Image& image,
                                         const Rect& region, std::int32_t budget) {
    MeshKey key{config.blur,
                config.threshold,
                config.accuracy,
                budget,
                region,
                image.width(),
                image.height(),
                pixels_read(image, region),
                {},
                &image};
    if (const Mesh* kept = kept_.find(key)) return kept;
    // The pixels' hash is made while the triangulation runs on one thread.
    std::uint64_t pixels = 0;
    auto made = make_mesh(config, image, region, budget, blur_, edges_, last_made_, [&] {
      pixels = hash_pixels(image, key.read);
      blur_.keep_source(image);
    });
    if (!made) return std::unexpected(made.error());
    if (!seen_before(key, pixels)) return &(uncached_ = std::move(*made));
    // The pixels go into the buffer of a mesh let go before: a region of about the same size needs no new
    // pages. One far larger than needed goes, so that a small region does not hold a large one's memory.
    const std::size_t n = static_cast<std::size_t>(key.read.width()) * static_cast<std::size_t>(key.read.height());
    if (spare_.capacity() / 2 > n) spare_ = {};
    key.kept = std::move(spare_);
    spare_ = {};
    copy_pixels(key.kept, image, key.read);
    key.image = nullptr;
    const std::size_t bytes = key.kept.size() * sizeof(Pixel) + made->vertices.size() * sizeof(IntPoint) +
                              made->triangles.size() * sizeof(made->triangles[0]);
    const auto let_go = [this](MeshKey&& gone, Mesh&&) { spare_ = std::move(gone.kept); };
    if (const Mesh* kept = kept_.keep(std::move(key), std::move(*made), bytes, let_go)) return kept;
    // Over the whole budget alone: drawn once, not kept.
    return &(uncached_ = std::move(*made));
  }

  const CacheCounts& counts() const { return kept_.counts(); }

 private:
  // The meshes of the last two regions (an area that alternates between two frames keeps both), within
  // two frame-wide regions of a 4K screen with their meshes.
  static constexpr std::size_t kKeptMeshes = 2;
  static constexpr std::size_t kMeshBudget = std::size_t{160} << 20;
  // The regions of the last misses, so that two frames in turn are both kept.
  static constexpr std::size_t kSeenMisses = 2 * kKeptMeshes;

  // A mesh depends on the settings, the region and the pixels read around it: a kept key holds a copy of
  // them, a looked-up one points at the frame's.
  struct MeshKey {
    float blur = 0, threshold = 0, accuracy = 0;
    std::int32_t budget = 0;
    Rect region;
    std::int32_t image_width = 0, image_height = 0;
    IRect read;
    std::vector<Pixel> kept;
    const Image* image = nullptr;

    const Pixel* row(std::int32_t y) const {
      if (image) {
        return &image->pixels()[static_cast<std::size_t>(y) * static_cast<std::size_t>(image->width()) +
                                static_cast<std::size_t>(read.left)];
      }
      return &kept[static_cast<std::size_t>(y - read.top) * static_cast<std::size_t>(read.width())];
    }
    // Everything but the pixels.
    bool same_settings(const MeshKey& o) const {
      return blur == o.blur && threshold == o.threshold && accuracy == o.accuracy && budget == o.budget &&
             region == o.region && image_width == o.image_width && image_height == o.image_height && read == o.read;
    }
    friend bool operator==(const MeshKey& a, const MeshKey& b) {
      if (!a.same_settings(b)) return false;
      const auto w = static_cast<std::size_t>(a.read.width());
      for (std::int32_t y = a.read.top; y < a.read.bottom; ++y) {
        if (std::memcmp(a.row(y), b.row(y), w * sizeof(Pixel)) != 0) return false;
      }
      return true;
    }
  };
  // Only whole-number parts are hashed: the settings' floats compare as numbers (0 and -0 alike).
  struct MeshKeyHash {
    std::size_t operator()(const MeshKey& k) const {
      std::size_t h = std::hash<std::int32_t>{}(k.budget);
      for (const std::int32_t v : {k.image_width, k.image_height, k.read.left, k.read.top, k.read.right, k.read.bottom})
        h = h * 1000003u ^ std::hash<std::int32_t>{}(v);
      return h;
    }
  };

  // A region missed before, by its settings and a hash of its pixels.
  struct Seen {
    MeshKey settings;
    std::uint64_t pixels = 0;
  };

  // Whether these pixels with these settings missed lately (a hash that agrees by chance costs only a
  // copy); the region is remembered in place of the oldest one.
  bool seen_before(const MeshKey& key, std::uint64_t pixels) {
    const bool again = std::any_of(seen_.begin(), seen_.end(),
                                   [&](const Seen& s) { return s.pixels == pixels && s.settings.same_settings(key); });
    if (!again) {
      // The settings alone: no pixels, and no frame to point at.
      MeshKey settings = key;
      settings.kept = {};
      settings.image = nullptr;
      if (seen_.size() == kSeenMisses) seen_.erase(seen_.begin());
      seen_.push_back({std::move(settings), pixels});
    }
    return again;
  }

  // Each row hashed on its own (four words at a time in independent chains), then the rows together.
  static std::uint64_t hash_pixels(const Image& image, const IRect& read) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    const auto w = static_cast<std::size_t>(read.width());
    std::vector<std::uint64_t> rows(static_cast<std::size_t>(read.height()));
    const auto hash_row = [&](std::int32_t y) {
      const auto* row = reinterpret_cast<const std::byte*>(
          &image.pixels()[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width()) +
                          static_cast<std::size_t>(read.left)]);
      const std::size_t bytes = w * sizeof(Pixel);
      const auto word = [&](std::size_t at) {
        std::uint64_t v;
        std::memcpy(&v, row + at, sizeof v);
        return v;
      };
      std::uint64_t a = 1, b = 2, c = 3, d = 4;
      std::size_t at = 0;
      for (; at + 32 <= bytes; at += 32) {
        a = (a ^ word(at)) * kMul;
        b = (b ^ word(at + 8)) * kMul;
        c = (c ^ word(at + 16)) * kMul;
        d = (d ^ word(at + 24)) * kMul;
      }
      std::uint64_t h = bytes;
      for (; at < bytes; at += sizeof(Pixel)) {
        Pixel p;
        std::memcpy(&p, row + at, sizeof p);
        h = (h ^ p) * kMul;
      }
      for (const std::uint64_t v : {a, b, c, d}) h = (h ^ (v >> 29) ^ v) * kMul;
      rows[static_cast<std::size_t>(y - read.top)] = h;
    };
    run_in_bands(read.top, read.bottom, {.per_row = read.width() * kScanPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t y = top; y < bottom; ++y) hash_row(y);
                 });
    std::uint64_t h = rows.size();
    for (const std::uint64_t r : rows) h = (h ^ r) * kMul;
    return h;
  }

  static IRect pixels_read(const Image& image, const Rect& region) {
    const auto r = IRect::round_out(region).value_or(IRect{});
    return r.outset(2).intersect(image.bounds()).value_or(IRect{});
  }
  static void copy_pixels(std::vector<Pixel>& kept, const Image& image, const IRect& read) {
    const auto w = static_cast<std::size_t>(read.width());
    kept.resize(w * static_cast<std::size_t>(read.height()));
    run_in_bands(read.top, read.bottom, {.per_row = read.width() * kScanPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t y = top; y < bottom; ++y) {
                     const Pixel* row =
                         &image.pixels()[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width()) +
                                         static_cast<std::size_t>(read.left)];
                     std::memcpy(&kept[static_cast<std::size_t>(y - read.top) * w], row, w * sizeof(Pixel));
                   }
                 });
  }

  LruCache<MeshKey, Mesh, MeshKeyHash> kept_{kMeshBudget, kKeptMeshes};
  std::vector<Pixel> spare_;
  std::vector<Seen> seen_;
  Mesh uncached_;
  Mesh last_made_;
  RegionBlur blur_;
  effects::RegionEdges edges_;
};

// The bounds of each contour of the path (its points, control points included): a clip to the path
// covers nothing outside them.
std::vector<Rect> contour_bounds(const Path& path) {
  std::vector<Rect> out;
  for (const Path::Contour& c : path.contours()) {
    if (!c.points.empty()) out.push_back(c.bounds());
  }
  return out;
}

}  // namespace

std::vector<std::array<std::uint32_t, 3>> triangles_in_clip(std::span<const std::array<std::uint32_t, 3>> triangles,
                                                            std::span<const IntPoint> vertices, const Path& outline,
                                                            const Rect& region, float reach) {
  std::vector<Rect> contours = contour_bounds(outline);
  // One pixel more for the clip's anti-aliased edge, one for the triangles'.
  const float grow = reach + 2;
  for (Rect& r : contours)
    r = {r.left - region.left - grow, r.top - region.top - grow, r.right - region.left + grow,
         r.bottom - region.top + grow};
  std::vector<std::array<std::uint32_t, 3>> kept;
  for (const auto& t : triangles) {
    const IntPoint& a = vertices[t[0]];
    const IntPoint& b = vertices[t[1]];
    const IntPoint& c = vertices[t[2]];
    const auto left = static_cast<float>(std::min({a.x, b.x, c.x})),
               right = static_cast<float>(std::max({a.x, b.x, c.x}));
    const auto top = static_cast<float>(std::min({a.y, b.y, c.y})),
               bottom = static_cast<float>(std::max({a.y, b.y, c.y}));
    const bool reaches = std::any_of(contours.begin(), contours.end(), [&](const Rect& r) {
      return left <= r.right && right >= r.left && top <= r.bottom && bottom >= r.top;
    });
    if (reaches) kept.push_back(t);
  }
  return kept;
}

Result<void, GeneralError> paint_triangle_step(const config::TriangleCensorEffectConfig& config, const EffectStep& step,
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
    edge_width = inverse_stroke_size ? stroke_pixels(*inverse_stroke_size, step.scale) : 0;
  } else if (config.stroke_size != 0) {
    edge_width = max_num(1, rnd(stroke_pixels(config.stroke_size, step.scale)));
  }
  // An edge as wide as the region covers it whole; a wider one only costs more to draw.
  edge_width = min_num(edge_width, region.width() + region.height());
  // With no memory bound the mesh is made for this draw alone.
  std::optional<MeshCache> own;
  auto kept_mesh = canvas::kept_or(own).mesh(config, step.image, region, budget);
  if (!kept_mesh) return std::unexpected(kept_mesh.error());
  const Mesh* mesh = *kept_mesh;
  // A line wider than the vertices' mean spacing covers the triangles it borders whole, as a wider one does:
  // it shows nothing more, and each triangle's line costs its whole width.
  if (!mesh->vertices.empty()) {
    const double spacing =
        std::sqrt(static_cast<double>(region.width()) * region.height() / static_cast<double>(mesh->vertices.size()));
    edge_width = min_num(edge_width, max_num(1.0f, static_cast<float>(std::round(spacing))));
  }

  Result<void, GeneralError> drawn;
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
    // Under a hard clip only the triangles that reach into the outline's contours are drawn. A miter
    // reaches at most the miter limit (4) times half the edge width beyond a corner.
    const bool cull = !step.outline->is_inverse_fill() && step.canvas.total_matrix().is_translate() &&
                      std::isfinite(edge_width) && edge_width < region.width() + region.height();
    const std::vector<std::array<std::uint32_t, 3>> kept =
        cull ? triangles_in_clip(mesh->triangles, mesh->vertices, *step.outline, region, 2 * edge_width)
             : std::vector<std::array<std::uint32_t, 3>>{};
    step.canvas.save();
    step.canvas.clip_path(*step.outline, ClipOp::Intersect, true);
    step.canvas.translate(region.left, region.top);
    drawn = paint_triangles(config, step.canvas, step.image, region, edge_width,
                            cull ? std::span<const std::array<std::uint32_t, 3>>(kept)
                                 : std::span<const std::array<std::uint32_t, 3>>(mesh->triangles),
                            mesh->vertices);
    step.canvas.restore();
  }
  if (!drawn) return std::unexpected(drawn.error().context("While drawing triangles"));
  return {};
}

canvas::CacheCounts mesh_cache_counts() {
  const MeshCache* meshes = canvas::kept_local<MeshCache>();
  return meshes ? meshes->counts() : canvas::CacheCounts{};
}

}  // namespace tessaly::censoring
