// Triangle censor: region and budget, vertices, the Delaunay triangulation, and the four fill and stroke
// cases.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/kept_memory.hpp"

#include "censoring/delaunay.hpp"
#include "censoring/triangle.hpp"
#include "core/rng.hpp"
#include "painter_fixture.hpp"
#include "support/bound_kept_memory.hpp"
#include "support/pixels.hpp"

namespace tessaly::censoring {
namespace {

using tessaly::testing::hash_text;
using tessaly::testing::pixel_hash;
using tessaly::testing::pixels_of;
using tessaly::testing::same_pixels;

using config::CensorSelectionMode;
using config::TriangleCensorEffectConfig;
using test::Frame;
using test::Rgba;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(TriangleRegionTest, Table) {
  struct Case {
    const char* name;
    canvas::Rect bounds;
    canvas::Rect region;
    std::uint32_t vertex_count;
    std::int32_t budget;
  } cases[] = {
      {"400..600 grows to 350..650", {400, 400, 600, 600}, {350, 350, 650, 650}, 1000, 90},
      {"clamped at the frame's corner", {0, 0, 50, 50}, {0, 0, 100, 100}, 1000, 10},
      {"the whole frame", {0, 0, 1000, 1000}, {0, 0, 1000, 1000}, 1000, 1000},
      {"not a number is passed over", {kNan, kNan, kNan, kNan}, {0, 0, 1, 1}, 1000, 0},
      {"the largest count saturates", {0, 0, 1000, 1000}, {0, 0, 1000, 1000}, 4294967295u, 2147483647},
  };
  for (const Case& c : cases) {
    const canvas::Rect r = triangle_region(c.bounds, 1000, 1000);
    EXPECT_EQ(r, c.region) << c.name;
    EXPECT_EQ(triangle_budget(c.vertex_count, r, 1000, 1000), c.budget) << c.name;
  }
}

// The budget keeps to a vertex per 16 × 16 pixels of the region; a smaller one is kept as it is.
TEST(TriangleRegionTest, BudgetIsBoundedByTheRegionsPixels) {
  struct Case {
    const char* name;
    std::int32_t budget;
    canvas::Rect region;
    std::int32_t bounded;
  } cases[] = {
      {"the editors' maximum over 1080p", 50'000, {0, 0, 1920, 1080}, 8'100},
      {"the defaults' kind of count", 1'000, {0, 0, 1920, 1080}, 1'000},
      {"the largest count on a small region", 2147483647, {8, 8, 40, 40}, 4},
      {"no region", 500, {0, 0, 0, 0}, 0},
      {"none asked", 0, {0, 0, 100, 100}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_triangle_budget(c.budget, c.region), c.bounded) << c.name;
}

TEST(TriangleVerticesTest, DistinctInRangeWithTheFourCorners) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    core::SeededRng rng(seed);
    const std::int32_t w = 1 + static_cast<std::int32_t>(rng.next_u32() % 80);
    const std::int32_t h = 1 + static_cast<std::int32_t>(rng.next_u32() % 80);
    std::vector<IntPoint> edges;
    for (int i = 0; i < 200; ++i) {
      edges.push_back({static_cast<std::int32_t>(rng.next_u32() % static_cast<std::uint32_t>(w)),
                       static_cast<std::int32_t>(rng.next_u32() % static_cast<std::uint32_t>(h))});
    }
    const auto budget = static_cast<std::int32_t>(rng.next_u32() % 300);
    const float accuracy = rng.next_f32();
    const auto v = triangle_vertices(edges, budget, accuracy, w, h);
    const std::set<IntPoint> unique(v.begin(), v.end());
    ASSERT_EQ(unique.size(), v.size()) << seed;
    for (const IntPoint& p : v) {
      ASSERT_TRUE(p.x >= 0 && p.x < w && p.y >= 0 && p.y < h) << seed;
    }
    for (const IntPoint corner : {IntPoint{0, 0}, IntPoint{w - 1, 0}, IntPoint{w - 1, h - 1}, IntPoint{0, h - 1}}) {
      ASSERT_TRUE(unique.contains(corner)) << seed;
    }
  }
  // The largest budget is bounded by the region's pixels; accuracy 1 keeps the minimum grid.
  EXPECT_LE(triangle_vertices({}, std::numeric_limits<std::int32_t>::max(), 0, 20, 10).size(), 200u);
  const auto minimum = triangle_vertices({}, 5, 0, 100, 100);
  EXPECT_EQ(triangle_vertices({}, 1000, 1, 100, 100), minimum);
  EXPECT_EQ(triangle_vertices({}, 1000, kNan, 100, 100), minimum);
}

// Whether d lies strictly inside the circumcircle of a, b, c (exact in 64 bits for coordinates below 1000).
bool in_circle(IntPoint a, IntPoint b, IntPoint c, IntPoint d) {
  const std::int64_t ax = a.x - d.x, ay = a.y - d.y, bx = b.x - d.x, by = b.y - d.y, cx = c.x - d.x, cy = c.y - d.y;
  const std::int64_t det = (ax * ax + ay * ay) * (bx * cy - cx * by) - (bx * bx + by * by) * (ax * cy - cx * ay) +
                           (cx * cx + cy * cy) * (ax * by - bx * ay);
  const std::int64_t orient =
      (b.x - a.x) * static_cast<std::int64_t>(c.y - a.y) - (b.y - a.y) * static_cast<std::int64_t>(c.x - a.x);
  return orient > 0 ? det > 0 : det < 0;
}

std::int64_t twice_area(IntPoint a, IntPoint b, IntPoint c) {
  return std::llabs(std::int64_t{b.x - a.x} * (c.y - a.y) - std::int64_t{b.y - a.y} * (c.x - a.x));
}

std::int64_t twice_hull_area(std::vector<IntPoint> p) {
  std::sort(p.begin(), p.end());
  std::vector<IntPoint> hull(2 * p.size());
  std::size_t k = 0;
  auto cross = [](IntPoint o, IntPoint a, IntPoint b) {
    return std::int64_t{a.x - o.x} * (b.y - o.y) - std::int64_t{a.y - o.y} * (b.x - o.x);
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p[i]) <= 0) --k;
    hull[k++] = p[i];
  }
  for (std::size_t i = p.size() - 1, t = k + 1; i > 0; --i) {
    while (k >= t && cross(hull[k - 2], hull[k - 1], p[i - 1]) <= 0) --k;
    hull[k++] = p[i - 1];
  }
  std::int64_t area = 0;
  for (std::size_t i = 0; i + 1 < k; ++i)
    area += std::int64_t{hull[i].x} * hull[i + 1].y - std::int64_t{hull[i + 1].x} * hull[i].y;
  return std::llabs(area);
}

TEST(DelaunayTest, EmptyCircumcirclesCoveringTheHull) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    core::SeededRng rng(seed);
    std::set<IntPoint> unique;
    const std::uint32_t n = 3 + rng.next_u32() % 60;
    // A small grid makes cocircular and collinear points common.
    const std::uint32_t side = seed % 2 == 0 ? 12 : 1000;
    while (unique.size() < n) {
      unique.insert(
          {static_cast<std::int32_t>(rng.next_u32() % side), static_cast<std::int32_t>(rng.next_u32() % side)});
    }
    const std::vector<IntPoint> points(unique.begin(), unique.end());
    const auto triangles = delaunay_triangles(points);
    std::int64_t area = 0;
    for (const auto& t : triangles) {
      ASSERT_GT(twice_area(points[t[0]], points[t[1]], points[t[2]]), 0) << seed;
      area += twice_area(points[t[0]], points[t[1]], points[t[2]]);
      for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_FALSE(in_circle(points[t[0]], points[t[1]], points[t[2]], points[i])) << seed << " point " << i;
      }
    }
    EXPECT_EQ(area, twice_hull_area(points)) << seed;
  }
}

// The own sweep against the Voronoi diagram's dual over vertices as the censor places them (a jittered
// grid and points along edges, in regions of many sizes, some wider than 2^14), and scattered points: the
// same triangles in the same order from the same corner wherever it answers, and it answers for most.
TEST(DelaunayTest, OwnSweepGivesTheVoronoiDualsTriangles) {
  std::size_t sets = 0, answered = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    core::SeededRng rng(seed);
    const std::int32_t w = seed % 10 == 0 ? 40000 : 20 + static_cast<std::int32_t>(rng.next_u32() % 2000);
    const std::int32_t h = 20 + static_cast<std::int32_t>(rng.next_u32() % 1000);
    std::vector<IntPoint> edges;
    for (int line = 0; line < 6; ++line) {
      const auto x0 = static_cast<float>(rng.next_u32() % static_cast<std::uint32_t>(w));
      const auto y0 = static_cast<float>(rng.next_u32() % static_cast<std::uint32_t>(h));
      const float dx = rng.next_f32() * 2 - 1, dy = rng.next_f32() * 2 - 1;
      for (float s = 0; s < 300; s += 1) {
        const auto x = static_cast<std::int32_t>(x0 + s * dx), y = static_cast<std::int32_t>(y0 + s * dy);
        if (x >= 0 && y >= 0 && x < w && y < h) edges.push_back({x, y});
      }
    }
    std::set<IntPoint> scattered;
    const std::uint32_t n = 3 + rng.next_u32() % 400;
    while (scattered.size() < n) {
      scattered.insert({static_cast<std::int32_t>(rng.next_u32() % static_cast<std::uint32_t>(w)),
                        static_cast<std::int32_t>(rng.next_u32() % static_cast<std::uint32_t>(h))});
    }
    const std::vector<IntPoint> inputs[] = {
        triangle_vertices(edges, 50 + static_cast<std::int32_t>(rng.next_u32() % 700), rng.next_f32(), w, h),
        {scattered.begin(), scattered.end()}};
    for (const std::vector<IntPoint>& points : inputs) {
      const auto dual = detail::voronoi_dual_triangles(points);
      ++sets;
      if (const auto swept = detail::swept_triangles(points)) {
        ++answered;
        ASSERT_EQ(*swept, dual) << "seed " << seed << ", " << points.size() << " points";
      }
      ASSERT_EQ(delaunay_triangles(points), dual) << "seed " << seed;
    }
  }
  EXPECT_GT(answered, sets * 3 / 4);
}

TEST(DelaunayTest, DegenerateInputs) {
  const std::vector<IntPoint> two = {{0, 0}, {5, 5}};
  const std::vector<IntPoint> line = {{0, 0}, {1, 1}, {2, 2}, {5, 5}};
  const std::vector<IntPoint> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_TRUE(delaunay_triangles({}).empty());
  EXPECT_TRUE(delaunay_triangles(two).empty());
  EXPECT_TRUE(delaunay_triangles(line).empty());
  EXPECT_EQ(delaunay_triangles(square).size(), 2u) << "four points on one circle";
}

// A triangle's automatic colour: the pixel at its whole-number centroid, found at the region's place in the
// frame, black where the centroid is outside the region or the frame.
TEST(TriangleRegionTest, CentroidColor) {
  // A 6 × 5 frame whose pixel (x, y) holds red x, green y and blue 7; (4, 3) is translucent.
  std::vector<canvas::Pixel> pixels(6 * 5);
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 6; ++x) pixels[y * 6 + x] = 0xFF000000u | x << 16 | y << 8 | 7u;
  }
  pixels[3 * 6 + 4] = 0x40100804u;
  const canvas::Image frame = canvas::Image::from_pixels(6, 5, std::move(pixels));
  const std::array<IntPoint, 3> near_corner = {{{0, 0}, {2, 0}, {2, 2}}};  // centroid (4 / 3, 2 / 3) → (1, 0)
  struct Case {
    const char* name;
    std::int32_t left, top, w, h;
    std::array<IntPoint, 3> triangle;
    float alpha;
    std::uint32_t argb;
  } cases[] = {
      {"the centroid rounds down", 0, 0, 6, 5, near_corner, 1, 0xFF010007u},
      {"found at the region's place", 2, 1, 3, 3, near_corner, 1, 0xFF030107u},
      {"premultiplied bytes as they are", 0, 0, 6, 5, {{{3, 3}, {5, 3}, {4, 3}}}, 1, 0xFF100804u},
      {"below the region", 0, 0, 2, 2, {{{1, 2}, {1, 2}, {1, 2}}}, 1, 0xFF000000u},
      {"above and left of the region", 2, 1, 3, 3, {{{-9, -9}, {0, 0}, {0, 0}}}, 1, 0xFF000000u},
      {"the region reaching past the frame", 4, 3, 4, 4, {{{2, 2}, {2, 2}, {2, 2}}}, 1, 0xFF000000u},
      {"half alpha", 0, 0, 6, 5, near_corner, 0.5f, 0x80010007u},
      {"alpha above 1", 0, 0, 6, 5, near_corner, 2, 0xFF010007u},
      {"alpha below 0", 0, 0, 6, 5, near_corner, -1, 0x00010007u},
      {"alpha not a number", 0, 0, 6, 5, near_corner, kNan, 0x00010007u},
      {"alpha on black", 4, 3, 4, 4, {{{2, 2}, {2, 2}, {2, 2}}}, 0.5f, 0x80000000u},
  };
  for (const Case& c : cases) {
    const TriangleRegion region{frame, c.left, c.top, c.w, c.h};
    EXPECT_EQ(region.centroid_color(c.triangle, {0, 1, 2}, c.alpha).argb, c.argb) << c.name;
  }
}

// Four triangles meeting at the centre of a 16 × 16 region.
const std::vector<IntPoint> kFan = {{0, 0}, {15, 0}, {15, 15}, {0, 15}, {8, 8}};
const std::vector<std::array<std::uint32_t, 3>> kFanTriangles = {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}};

TriangleCensorEffectConfig colors(config::SolidOrAutomaticColor fill, config::SolidOrAutomaticColor stroke) {
  TriangleCensorEffectConfig c;
  c.fill_color = fill;
  c.stroke_color = stroke;
  return c;
}

TEST(PaintTrianglesTest, FourFillAndStrokeCases) {
  const config::Color green(0xFF00FF00), blue(0xFF0000FF), clear_green(0x0000FF00);
  const config::AutomaticColor automatic{1};
  struct Case {
    const char* name;
    TriangleCensorEffectConfig config;
    float stroke;
    Rgba inside, edge;
  } cases[] = {
      // Centroid colours read red, green, blue in that order: a red frame gives red, not blue.
      {"automatic fill, solid stroke", colors(automatic, blue), 2, {255, 0, 0, 255}, {0, 0, 255, 255}},
      {"automatic fill, no stroke", colors(automatic, blue), 0, {255, 0, 0, 255}, {255, 0, 0, 255}},
      {"automatic fill and stroke", colors(automatic, automatic), 2, {255, 0, 0, 255}, {255, 0, 0, 255}},
      {"solid fill, automatic stroke", colors(green, automatic), 2, {0, 255, 0, 255}, {255, 0, 0, 255}},
      {"solid fill and stroke", colors(green, blue), 2, {0, 255, 0, 255}, {0, 0, 255, 255}},
      {"clear fill shows the frame behind", colors(clear_green, blue), 2, {255, 0, 0, 255}, {0, 0, 255, 255}},
  };
  for (const Case& c : cases) {
    Frame f(test::flat_image(16, 16, 0xFFFF0000), {});
    f.surface.canvas().clear(canvas::Color4f::transparent());
    ASSERT_TRUE(paint_triangles(c.config, f.surface.canvas(), f.image, {0, 0, 16, 16}, c.stroke, kFanTriangles, kFan))
        << c.name;
    EXPECT_EQ(f.at(8, 3), c.inside) << c.name;
    EXPECT_EQ(f.at(8, 0), c.edge) << c.name;
  }
}

// The exact area of triangle `t` within the pixel at (x, y): the triangle cut by the pixel's four sides.
double area_in_pixel(std::span<const IntPoint> vertices, const std::array<std::uint32_t, 3>& t, std::int32_t x,
                     std::int32_t y) {
  struct P {
    double x, y;
  };
  std::vector<P> poly;
  for (const std::uint32_t i : t)
    poly.push_back({static_cast<double>(vertices[i].x), static_cast<double>(vertices[i].y)});
  // Each side keeps what lies on its inner side: inside(p) >= 0.
  const auto cut = [&](auto inside) {
    std::vector<P> kept;
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const P a = poly[i], b = poly[(i + 1) % poly.size()];
      const double da = inside(a), db = inside(b);
      if (da >= 0) kept.push_back(a);
      if ((da >= 0) != (db >= 0)) {
        const double k = da / (da - db);
        kept.push_back({a.x + k * (b.x - a.x), a.y + k * (b.y - a.y)});
      }
    }
    poly = std::move(kept);
  };
  cut([&](P p) { return p.x - x; });
  cut([&](P p) { return x + 1 - p.x; });
  cut([&](P p) { return p.y - y; });
  cut([&](P p) { return y + 1 - p.y; });
  double twice = 0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const P a = poly[i], b = poly[(i + 1) % poly.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::fabs(twice) / 2;
}

// A mesh drawn as one picture: every pixel is its triangles' colours mixed by the share of the pixel each
// covers, with the alpha asked for everywhere (no seam where two triangles meet, no pixel counted twice);
// the last row and column, which the mesh covers by half, take the colours before them.
TEST(MeshFillsTest, EachPixelMixesTheTrianglesOverItByTheirShares) {
  constexpr std::int32_t w = 97, h = 61;
  // Every pixel its own colour, so that each triangle has its own.
  const canvas::Image image = test::image_of(w, h, [](std::int32_t x, std::int32_t y) {
    return 0xFF000000u | static_cast<std::uint32_t>(x * 2) << 16 | static_cast<std::uint32_t>(y * 4) << 8 |
           static_cast<std::uint32_t>((x * 7 + y * 13) & 0xFF);
  });
  const TriangleRegion px{image, 0, 0, w, h};
  for (const float accuracy : {0.0f, 0.6f}) {
    // Edge points on a diagonal give long thin triangles beside the grid's.
    std::vector<IntPoint> edges;
    for (std::int32_t i = 0; i < 60; ++i) edges.push_back({i * 3 / 2, i});
    const std::vector<IntPoint> vertices = triangle_vertices(edges, 120, accuracy, w, h);
    const auto triangles = delaunay_triangles(vertices);
    for (const float alpha : {1.0f, 0.5f}) {
      SCOPED_TRACE(::testing::Message() << "accuracy " << accuracy << ", alpha " << alpha);
      const canvas::Image fills = mesh_fills(px, triangles, vertices, alpha);
      ASSERT_EQ(fills.width(), w);
      ASSERT_EQ(fills.height(), h);
      const auto at = [&](std::int32_t x, std::int32_t y) { return fills.pixel(x, y); };
      const std::uint8_t alpha_byte = alpha == 1.0f ? 255 : 128;
      double most = 0, total = 0;
      std::int64_t whole_wrong = 0, seams = 0, mixed = 0;
      for (std::int32_t y = 0; y + 1 < h; ++y) {
        for (std::int32_t x = 0; x + 1 < w; ++x) {
          std::array<double, 4> expected{};
          std::optional<canvas::Pixel> whole;
          for (const auto& t : triangles) {
            const double share = area_in_pixel(vertices, t, x, y);
            if (share == 0) continue;
            const canvas::Pixel c = canvas::argb_to_pixel(px.centroid_color(vertices, t, alpha).argb);
            if (share > 1 - 1e-9) whole = c;
            const std::array<double, 4> channels = {double(canvas::pixel_a(c)), double(canvas::pixel_r(c)),
                                                    double(canvas::pixel_g(c)), double(canvas::pixel_b(c))};
            for (std::size_t k = 0; k < 4; ++k) expected[k] += share * channels[k];
          }
          const canvas::Pixel got = at(x, y);
          if (canvas::pixel_a(got) != alpha_byte) ++seams;
          if (whole) {
            whole_wrong += got != *whole;
            continue;
          }
          ++mixed;
          const std::array<double, 4> seen = {double(canvas::pixel_a(got)), double(canvas::pixel_r(got)),
                                              double(canvas::pixel_g(got)), double(canvas::pixel_b(got))};
          for (std::size_t k = 0; k < 4; ++k) {
            const double off = std::fabs(seen[k] - expected[k]);
            most = std::max(most, off);
            total += off;
          }
        }
      }
      EXPECT_EQ(seams, 0);
      EXPECT_EQ(whole_wrong, 0) << "pixels inside one triangle";
      ASSERT_GT(mixed, 1000) << "pixels that triangles share";
      // Off by the rounding to whole levels alone.
      EXPECT_LE(most, 0.5 + 1e-3);
      EXPECT_LT(total / static_cast<double>(4 * mixed), 0.3);
      for (std::int32_t y = 0; y < h; ++y) EXPECT_EQ(at(w - 1, y), at(w - 2, std::min(y, h - 2))) << y;
      for (std::int32_t x = 0; x < w; ++x) EXPECT_EQ(at(x, h - 1), at(x, h - 2)) << x;
    }
  }
}

// Fills without lines are drawn as one picture of the region: every pixel covered whole, where the
// triangles drawn one by one leave their shared edges part covered (the frame shows through), and in the
// colours those give wherever they cover a pixel whole. The last row and column are half covered by any
// drawing of the mesh.
TEST(MeshFillsTest, FillsWithoutLinesLeaveNoSeamsWhereTrianglesDrawnOneByOneDo) {
  constexpr std::int32_t w = 320, h = 240;
  const canvas::Image image = test::image_of(w, h, [](std::int32_t x, std::int32_t y) {
    return 0xFF000000u | static_cast<std::uint32_t>(x * 255 / w) << 16 | static_cast<std::uint32_t>(y * 255 / h) << 8 |
           static_cast<std::uint32_t>((x ^ y) & 0xFF);
  });
  const std::vector<IntPoint> vertices = triangle_vertices({}, 300, 0, w, h);
  const auto triangles = delaunay_triangles(vertices);
  ASSERT_GT(triangles.size(), 400u);
  const auto config = colors(config::AutomaticColor{1}, config::AutomaticColor{1});
  Frame whole(image), one_by_one(image);
  whole.surface.canvas().clear(canvas::Color4f::transparent());
  one_by_one.surface.canvas().clear(canvas::Color4f::transparent());
  ASSERT_TRUE(paint_triangles(config, whole.surface.canvas(), image, {0, 0, w, h}, 0, triangles, vertices));
  const TriangleRegion px{image, 0, 0, w, h};
  canvas::Paint fill;
  fill.anti_alias = true;
  for (const auto& t : triangles) {
    fill.set_argb(px.centroid_color(vertices, t, 1).argb);
    canvas::Path path;
    path.move_to(static_cast<float>(vertices[t[0]].x), static_cast<float>(vertices[t[0]].y));
    path.line_to(static_cast<float>(vertices[t[1]].x), static_cast<float>(vertices[t[1]].y));
    path.line_to(static_cast<float>(vertices[t[2]].x), static_cast<float>(vertices[t[2]].y));
    path.close();
    one_by_one.surface.canvas().draw_path(path, fill);
  }
  std::int64_t covered = 0, same = 0, part_covered = 0;
  for (std::int32_t y = 0; y + 1 < h; ++y) {
    for (std::int32_t x = 0; x + 1 < w; ++x) {
      const Rgba p = whole.at(x, y), q = one_by_one.at(x, y);
      ASSERT_EQ(p.a, 255) << x << ", " << y;
      if (q.a < 255) {
        ++part_covered;
        continue;
      }
      ++covered;
      // Cairo's coverage rounds to whole at a sliver of a neighbour's share.
      const int off = std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
      if (off <= 1) ++same;
    }
  }
  EXPECT_GT(part_covered, 1000);
  EXPECT_GT(covered, std::int64_t{w} * h / 2);
  EXPECT_EQ(same, covered) << "pixels the triangles drawn one by one cover whole";
}

TEST(TriangleStepTest, RegularInsideTheOutlineInverseOverTheFrame) {
  auto config = colors(config::AutomaticColor{1}, config::Color(0xFF0000FF));
  config.vertex_count = 4294967295u;
  config.threshold = 20;
  config.accuracy = 0.5f;
  config.blur = 1;
  config.stroke_size = 1;
  auto image = test::image_of(32, 32, [](int x, int) { return x < 16 ? 0xFFFF0000u : 0xFF00FF00u; });
  Frame regular(image, {8, 8, 24, 24});
  ASSERT_TRUE(paint_triangle_step(config, regular.step(), std::nullopt));
  EXPECT_EQ(regular.at(2, 2), (Rgba{255, 0, 0, 255})) << "outside the outline";
  int lines = 0;
  for (int y = 8; y < 24; ++y) {
    for (int x = 8; x < 24; ++x) lines += regular.at(x, y).b > 0;
  }
  EXPECT_GT(lines, 0) << "edges inside the outline";

  Frame inverse(image, {8, 8, 24, 24});
  ASSERT_TRUE(paint_triangle_step(config, inverse.step(CensorSelectionMode::Inverse), 1.0f));
  int outside_lines = 0;
  for (int x = 0; x < 32; ++x) outside_lines += inverse.at(x, 0).b > 0;
  EXPECT_GT(outside_lines, 0) << "the whole frame";

  Frame feathered(image, {8, 8, 24, 24});
  ASSERT_TRUE(paint_triangle_step(config, feathered.step(CensorSelectionMode::Regular, 2), std::nullopt));
  EXPECT_EQ(feathered.at(0, 0), (Rgba{255, 0, 0, 255}));
}

TEST(TriangleStepTest, NegativeBlurIsAnError) {
  auto config = colors(config::AutomaticColor{1}, config::AutomaticColor{1});
  config.vertex_count = 100;
  config.blur = -1;
  Frame f(test::flat_image(16, 16, 0xFFFF0000), {4, 4, 12, 12});
  auto result = paint_triangle_step(config, f.step(), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to create blur image filter");
}

}  // namespace
}  // namespace tessaly::censoring

namespace tessaly::censoring {
namespace {

// A picture with edges for the mesh to follow: stripes and a diagonal ramp.
canvas::Image striped(std::int32_t w, std::int32_t h, std::uint32_t phase) {
  return test::image_of(w, h, [phase](std::int32_t x, std::int32_t y) {
    const auto r = static_cast<std::uint32_t>(((x + static_cast<std::int32_t>(phase)) / 9) % 2) * 200;
    const auto g = static_cast<std::uint32_t>((x + y) * 2) & 0xFF;
    return 0xFF000000u | r << 16 | g << 8 | static_cast<std::uint32_t>(y * 3 & 0xFF);
  });
}

TEST(TriangleClipTest, LeavesOutOnlyTrianglesTheClipHidesWhole) {
  // A fine mesh over a 96 × 64 region at (10, 6) of the frame.
  const canvas::Rect region{10, 6, 106, 70};
  const std::vector<IntPoint> vertices = triangle_vertices({}, 400, 0, 96, 64);
  const auto triangles = delaunay_triangles(vertices);
  const config::AutomaticColor automatic{1};
  struct Case {
    const char* name;
    std::vector<canvas::Rect> areas;
    bool ovals;
    float stroke;
    TriangleCensorEffectConfig config;
  } cases[] = {
      {"two boxes, lines",
       {{20, 10, 40, 30}, {70.5f, 40, 90, 60.5f}},
       false,
       2,
       colors(automatic, config::Color(0xFF0000FF))},
      {"an oval, wide lines", {{40, 30, 60, 46}}, true, 4, colors(automatic, automatic)},
      {"no lines", {{12, 40, 30, 66}}, false, 0, colors(automatic, config::Color(0x800000FF))},
  };
  for (Case& c : cases) {
    c.config.line_join = config::TriangleLineJoin::Miter;
    canvas::Path outline;
    for (const canvas::Rect& a : c.areas) c.ovals ? outline.add_oval(a) : outline.add_rect(a);
    const auto kept = triangles_in_clip(triangles, vertices, outline, region, 2 * c.stroke);
    EXPECT_LT(kept.size(), triangles.size() / 2) << c.name;
    // The clip shows the same pixels with every triangle drawn and with the kept ones alone.
    std::vector<canvas::Pixel> drawn[2];
    for (int k = 0; k < 2; ++k) {
      Frame f(striped(120, 80, 0));
      f.surface.canvas().save();
      f.surface.canvas().clip_path(outline, canvas::ClipOp::Intersect, true);
      f.surface.canvas().translate(region.left, region.top);
      const std::span<const std::array<std::uint32_t, 3>> list = k == 0 ? std::span(triangles) : std::span(kept);
      ASSERT_TRUE(paint_triangles(c.config, f.surface.canvas(), f.image, region, c.stroke, list, vertices)) << c.name;
      f.surface.canvas().restore();
      drawn[k] = pixels_of(f.surface);
    }
    EXPECT_PRED_FORMAT3(same_pixels, drawn[0], drawn[1], 120) << c.name;
  }
}

// A mesh kept from an earlier frame is used only for the same pixels and settings, and is kept only once
// its pixels came twice: each second paint, after a first frame painted on the same thread, equals a
// paint of the same frame on a thread of its own, and takes the kept mesh only where it may.
TEST(TriangleStepTest, AKeptMeshServesOnlyTheSamePixelsAndSettings) {
  auto config = colors(config::AutomaticColor{1}, config::Color(0xFF0000FF));
  config.vertex_count = 2000;
  config.threshold = 20;
  config.accuracy = 0.7f;
  config.blur = 1;
  config.stroke_size = 1;
  auto other_threshold = config;
  other_threshold.threshold = 90;
  struct Case {
    const char* name;
    std::uint32_t first_phase, second_phase;
    TriangleCensorEffectConfig first, second;
    int first_paints;
    bool taken;
  } cases[] = {
      {"same frame and settings", 0, 0, config, config, 2, true},
      {"same frame, seen once before", 0, 0, config, config, 1, false},
      {"other pixels", 0, 4, config, config, 2, false},
      {"other threshold", 0, 0, config, other_threshold, 2, false},
  };
  const canvas::Rect area{30, 20, 70, 50};
  for (const Case& c : cases) {
    std::vector<canvas::Pixel> after_first, alone;
    std::uint64_t taken = 0;
    std::thread([&] {
      canvas::KeptMemory own;  // a memory of its own: nothing kept from other paints
      const canvas::KeptMemory::Use use(&own);
      for (int k = 0; k < c.first_paints; ++k) {
        Frame first(striped(100, 70, c.first_phase), area);
        ASSERT_TRUE(paint_triangle_step(c.first, first.step(), std::nullopt));
      }
      const std::uint64_t hits = mesh_cache_counts().hits;
      Frame second(striped(100, 70, c.second_phase), area);
      ASSERT_TRUE(paint_triangle_step(c.second, second.step(), std::nullopt));
      taken = mesh_cache_counts().hits - hits;
      after_first = pixels_of(second.surface);
    }).join();
    std::thread([&] {
      canvas::KeptMemory own;  // a memory of its own: nothing kept from other paints
      const canvas::KeptMemory::Use use(&own);
      Frame second(striped(100, 70, c.second_phase), area);
      ASSERT_TRUE(paint_triangle_step(c.second, second.step(), std::nullopt));
      alone = pixels_of(second.surface);
    }).join();
    ASSERT_FALSE(alone.empty()) << c.name;
    EXPECT_PRED_FORMAT3(same_pixels, after_first, alone, 100) << c.name;
    EXPECT_EQ(taken, c.taken ? 1u : 0u) << c.name;
  }
}

// Areas that move and change size over a still frame: each region's blur takes what it can of the last
// one's, and every frame still equals a paint of it on a thread of its own. The exact kernel and the box
// passes; an area that keeps its place, one that jumps away, and a frame that changes.
TEST(TriangleStepTest, AreasMovingOverAStillFrameGiveWhatAFreshPaintGives) {
  struct Step {
    canvas::Rect area;
    std::uint32_t phase;
  };
  const Step steps[] = {{{60, 40, 150, 110}, 2}, {{63, 38, 152, 113}, 2},   {{58, 45, 147, 109}, 2},
                        {{58, 45, 147, 109}, 2}, {{150, 100, 230, 150}, 2}, {{152, 101, 230, 150}, 5},
                        {{149, 99, 229, 152}, 5}};
  for (const float blur : {1.0f, 2.0f, 3.5f}) {
    SCOPED_TRACE(blur);
    auto config = colors(config::AutomaticColor{1}, config::Color(0xFF0000FF));
    config.vertex_count = 3000;
    config.threshold = 20;
    config.accuracy = 0.6f;
    config.blur = blur;
    config.stroke_size = 1;
    std::vector<std::vector<canvas::Pixel>> in_turn;
    std::thread([&] {
      canvas::KeptMemory own;  // a memory of its own: nothing kept from other paints
      const canvas::KeptMemory::Use use(&own);
      for (const Step& s : steps) {
        Frame f(striped(240, 160, s.phase), s.area);
        ASSERT_TRUE(paint_triangle_step(config, f.step(), std::nullopt));
        in_turn.push_back(pixels_of(f.surface));
      }
    }).join();
    ASSERT_EQ(in_turn.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      std::vector<canvas::Pixel> alone;
      std::thread([&] {
        canvas::KeptMemory own;  // a memory of its own: nothing kept from other paints
        const canvas::KeptMemory::Use use(&own);
        Frame f(striped(240, 160, steps[i].phase), steps[i].area);
        ASSERT_TRUE(paint_triangle_step(config, f.step(), std::nullopt));
        alone = pixels_of(f.surface);
      }).join();
      EXPECT_PRED_FORMAT3(same_pixels, in_turn[i], alone, 240) << "frame " << i;
    }
  }
}

// Several areas far apart, each kind of fill and line: the pixels stay exactly the ones drawn so far
// (hashes of that output), whatever way of drawing them is taken.
TEST(TriangleStepTest, SeveralAreasKeepTheirPixels) {
  auto base = colors(config::AutomaticColor{1}, config::Color(0xFF000000));
  base.vertex_count = 1500;
  base.threshold = 30;
  base.accuracy = 0.5f;
  base.blur = 1;
  base.stroke_size = 2;
  auto translucent = base;
  translucent.stroke_color = config::Color(0x8000FF00);
  translucent.line_join = config::TriangleLineJoin::Round;
  auto automatic_lines = base;
  automatic_lines.stroke_color = config::AutomaticColor{0.7f};
  automatic_lines.line_join = config::TriangleLineJoin::Bevel;
  auto solid_fill = base;
  solid_fill.fill_color = config::Color(0xC0FF8000);
  solid_fill.stroke_color = config::AutomaticColor{1};
  struct Case {
    const char* name;
    TriangleCensorEffectConfig config;
    bool ovals;
    std::uint64_t hash;
  } cases[] = {
      {"boxes, opaque lines", base, false, 0xc5f9a57f0c2dfdb4ull},
      {"ovals, opaque lines", base, true, 0xa106586e9635e37full},
      {"boxes, translucent round lines", translucent, false, 0xb8ab079f636c2ddbull},
      {"ovals, automatic bevelled lines", automatic_lines, true, 0x065c75a71f498f64ull},
      {"ovals, translucent fill", solid_fill, true, 0x1c75bdbf1f9b2d52ull},
  };
  const canvas::Rect areas[] = {{20, 15, 60, 50}, {90.5f, 20, 130, 58.5f}, {40, 70, 75, 95}, {110, 72, 150, 96}};
  for (const Case& c : cases) {
    Frame f(striped(170, 110, 3));
    canvas::Rect bounds = areas[0];
    for (const canvas::Rect& a : areas) {
      c.ovals ? f.outline.add_oval(a) : f.outline.add_rect(a);
      bounds = bounds.join(a);
    }
    f.bounds = bounds;
    ASSERT_TRUE(paint_triangle_step(c.config, f.step(), std::nullopt)) << c.name;
    const std::uint64_t hash = pixel_hash(pixels_of(f.surface));
    EXPECT_EQ(hash, c.hash) << c.name << ": " << hash_text(hash, f.surface.width(), f.surface.height());
  }
}

}  // namespace
}  // namespace tessaly::censoring
