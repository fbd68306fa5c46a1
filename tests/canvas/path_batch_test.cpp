// A batch of paths against the same paths drawn one by one: the very same pixels, over a target of random
// pixels (so that every coverage meets many different pixels under it), whatever the clip, transform,
// pen and paint; the draws the batch works out ahead and those it leaves to their turn alike.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canvas/kept_memory.hpp"

#include "canvas/canvas.hpp"
#include "canvas/detail/stroke_raster.hpp"
#include "canvas/image.hpp"
#include "canvas/lru_cache.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::make_surface;

constexpr std::int32_t kWidth = 160;
constexpr std::int32_t kHeight = 120;

// Premultiplied pixels of random colour and alpha, a third of them opaque.
Image random_pixels(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Pixel> px(static_cast<std::size_t>(kWidth) * kHeight);
  for (Pixel& p : px) {
    const auto a = static_cast<std::uint8_t>(rng() % 3 == 0 ? 255 : rng() % 256);
    const auto channel = [&] { return static_cast<std::uint8_t>(a == 0 ? 0 : rng() % (a + 1u)); };
    const std::uint8_t r = channel(), g = channel(), b = channel();
    p = make_pixel(a, r, g, b);
  }
  return Image::from_pixels(kWidth, kHeight, std::move(px));
}

// A mesh of triangles over the surface, each its own path, and their outline as one path.
struct Mesh {
  std::vector<Path> triangles;
  Path outline;
};

Mesh mesh(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-4.5f, 4.5f);
  constexpr int kColumns = 10, kRows = 8;
  std::vector<Point> grid;
  for (int y = 0; y <= kRows; ++y) {
    for (int x = 0; x <= kColumns; ++x) {
      grid.push_back(
          {10.0f + static_cast<float>(x) * 14.0f + jitter(rng), 8.0f + static_cast<float>(y) * 13.0f + jitter(rng)});
    }
  }
  Mesh m;
  const auto at = [&](int x, int y) { return grid[static_cast<std::size_t>(y * (kColumns + 1) + x)]; };
  const auto add = [&](Point a, Point b, Point c) {
    Path p;
    p.move_to(a.x, a.y);
    p.line_to(b.x, b.y);
    p.line_to(c.x, c.y);
    p.close();
    m.outline.add_path(p);
    m.triangles.push_back(std::move(p));
  };
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      add(at(x, y), at(x + 1, y), at(x + 1, y + 1));
      add(at(x, y), at(x + 1, y + 1), at(x, y + 1));
    }
  }
  return m;
}

struct BatchCase {
  const char* name;
  // Sets the matrix and clip before the draws.
  std::function<void(Canvas&)> state;
  PaintStyle triangle_style = PaintStyle::StrokeAndFill;
  float triangle_alpha = 1;
  StrokeJoin join = StrokeJoin::Miter;
  float width = 1;
  Color4f outline_color = {0, 0, 0, 1};
  PaintStyle outline_style = PaintStyle::Stroke;
  bool layer = false;
  bool aliased = false;  // the draws without anti-aliasing
};

void oval_clip(Canvas& c, ClipOp op) {
  Path oval;
  oval.add_oval({12.5f, 9.3f, 148.2f, 111.7f});
  c.clip_path(oval, op, true);
}

void boxes_clip(Canvas& c) {
  Path boxes;
  boxes.add_rect({5, 5, 70, 60});
  boxes.add_rect({90.5f, 20.25f, 150, 100.5f});
  boxes.add_rect({30, 70, 80, 115});
  c.clip_path(boxes, ClipOp::Intersect, true);
}

const BatchCase kCases[] = {
    {"no clip", [](Canvas&) {}},
    {"a clip of whole pixels",
     [](Canvas& c) {
       c.clip_rect({7, 11, 141, 97});
     }},
    {"boxes, black lines", boxes_clip},
    {"an oval, coloured lines",
     [](Canvas& c) { oval_clip(c, ClipOp::Intersect); },
     PaintStyle::StrokeAndFill,
     1,
     StrokeJoin::Miter,
     1,
     {0.9f, 0.3f, 0.55f, 1}},
    {"outside an oval, round joins", [](Canvas& c) { oval_clip(c, ClipOp::Difference); }, PaintStyle::StrokeAndFill, 1,
     StrokeJoin::Round, 2.5f},
    {"two clips and a shift, bevel joins",
     [](Canvas& c) {
       c.clip_rect({3, 2, 150, 118});
       boxes_clip(c);
       c.translate(1.25f, -0.5f);
       oval_clip(c, ClipOp::Intersect);
     },
     PaintStyle::StrokeAndFill, 1, StrokeJoin::Bevel, 1.5f},
    {"rotated and scaled, hairlines",
     [](Canvas& c) {
       oval_clip(c, ClipOp::Intersect);
       c.rotate(7, 80, 60);
       c.scale(0.9f, 1.1f);
     },
     PaintStyle::StrokeAndFill, 1, StrokeJoin::Miter, 0},
    {"an aliased oval",
     [](Canvas& c) {
       c.clip_path(Path().add_oval({12.5f, 9.3f, 148.2f, 111.7f}), ClipOp::Intersect);
     }},
    {"translucent triangles", boxes_clip, PaintStyle::StrokeAndFill, 0.6f},
    {"plain fills, an opaque filled outline",
     [](Canvas& c) { oval_clip(c, ClipOp::Intersect); },
     PaintStyle::Fill,
     1,
     StrokeJoin::Miter,
     1,
     {0.2f, 0.7f, 0.1f, 1},
     PaintStyle::Fill},
    // Coverage that holds far more than a batch keeps ahead: worked out in turns.
    {"wide lines", boxes_clip, PaintStyle::StrokeAndFill, 1, StrokeJoin::Miter, 30},
    {"translucent lines", boxes_clip, PaintStyle::StrokeAndFill, 1, StrokeJoin::Miter, 2, {0, 0.4f, 1, 0.5f}},
    {"aliased lines in an oval",
     [](Canvas& c) { oval_clip(c, ClipOp::Intersect); },
     PaintStyle::StrokeAndFill,
     1,
     StrokeJoin::Miter,
     1,
     {0, 0, 0, 1},
     PaintStyle::Stroke,
     false,
     true},
    {"inside a layer",
     [](Canvas& c) { oval_clip(c, ClipOp::Intersect); },
     PaintStyle::StrokeAndFill,
     1,
     StrokeJoin::Miter,
     1,
     {0, 0, 0, 1},
     PaintStyle::Stroke,
     true},
};

std::vector<PathDraw> draws_of(const BatchCase& c, const Mesh& m) {
  std::mt19937 rng(5);
  std::vector<PathDraw> out;
  for (const Path& t : m.triangles) {
    Paint p;
    p.anti_alias = !c.aliased;
    p.style = c.triangle_style;
    p.stroke_width = c.width;
    p.stroke_join = c.join;
    p.color = {static_cast<float>(rng() % 256) / 255, static_cast<float>(rng() % 256) / 255,
               static_cast<float>(rng() % 256) / 255, c.triangle_alpha};
    out.push_back({t, p});
  }
  Paint lines;
  lines.anti_alias = !c.aliased;
  lines.style = c.outline_style;
  lines.stroke_width = c.width;
  lines.stroke_join = c.join;
  lines.color = c.outline_color;
  out.push_back({m.outline, lines});
  return out;
}

// The case's draws over random pixels of `seed`, with the mesh of `mesh_seed` (the same seed unless given).
std::vector<Pixel> painted(const BatchCase& c, std::uint32_t seed, bool batch, std::uint32_t mesh_seed = 0) {
  Surface surface = make_surface(kWidth, kHeight);
  Canvas& canvas = surface.canvas();
  Paint copy;
  copy.blend_mode = BlendMode::Src;
  canvas.draw_image(random_pixels(seed), 0, 0, FilterMode::Nearest, &copy);
  canvas.save();
  if (c.layer) canvas.save_layer();
  c.state(canvas);
  const std::vector<PathDraw> draws = draws_of(c, mesh(mesh_seed != 0 ? mesh_seed : seed));
  if (batch) {
    canvas.draw_paths(draws);
  } else {
    for (const PathDraw& d : draws) canvas.draw_path(d.path, d.paint);
  }
  canvas.restore_to_count(0);
  const Image out = surface.snapshot();
  return {out.pixels().begin(), out.pixels().end()};
}

::testing::AssertionResult same_pixels(const std::vector<Pixel>& batched, const std::vector<Pixel>& one_by_one) {
  if (batched.size() != one_by_one.size()) return ::testing::AssertionFailure() << "sizes differ";
  std::size_t differ = 0, first = 0;
  for (std::size_t i = 0; i < batched.size(); ++i) {
    if (batched[i] != one_by_one[i] && differ++ == 0) first = i;
  }
  if (differ == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << fmt::format(
             "{} pixels differ, the first at ({}, {}): {:08x} drawn one by one {:08x}", differ, first % kWidth,
             first / kWidth, batched[first], one_by_one[first]);
}

// The Cairo this is built with blends as the draws ahead copy: else they are off, and the cases below
// would pass without them.
TEST(PathBatchTest, DrawsTheSamePixelsAsOneByOne) {
  for (const BatchCase& c : kCases) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      EXPECT_TRUE(same_pixels(painted(c, seed, true), painted(c, seed, false))) << c.name << ", seed " << seed;
    }
  }
}

// A clip of rectangles on whole pixels covers each pixel whole or not at all, so draws blended per pixel
// go straight into the target there: the pixels Cairo gives when it blends them through the clip itself,
// as it does once one more rectangle, of no area, lies off the pixel grid (a clip of other extents would
// give the draws' coverage other bounds, and Cairo other pixels at them). The outline, which Cairo draws
// itself, is left clear.
TEST(PathBatchTest, ClipOfWholePixelBoxesGivesCairosPixels) {
  const std::vector<Rect> boxes = {{5, 5, 70, 60}, {90, 20, 150, 100}, {30, 70, 80, 115}};
  const auto clip_of = [](std::vector<Rect> rects) {
    return [rects](Canvas& c) {
      Path p;
      for (const Rect& r : rects) p.add_rect(r);
      c.clip_path(p, ClipOp::Intersect, true);
    };
  };
  std::vector<Rect> with_fraction = boxes;
  with_fraction.push_back({40.5f, 62.5f, 40.5f, 62.5f});
  struct Style {
    const char* name;
    float alpha;
    Color4f outline;
  } styles[] = {{"opaque triangles", 1, {0, 0, 0, 0}}, {"translucent triangles", 0.6f, {0, 0, 0, 0}}};
  for (const Style& st : styles) {
    BatchCase whole{"whole", clip_of(boxes), PaintStyle::StrokeAndFill, st.alpha, StrokeJoin::Miter, 2, st.outline};
    BatchCase cairo{"cairo",   clip_of(with_fraction), PaintStyle::StrokeAndFill, st.alpha, StrokeJoin::Miter, 2,
                    st.outline};
    for (const bool batch : {true, false}) {
      const std::vector<Pixel> got = painted(whole, 4, batch), expected = painted(cairo, 4, batch);
      EXPECT_TRUE(same_pixels(got, expected)) << st.name << (batch ? ", batched" : ", one by one");
      EXPECT_NE(got, painted(whole, 4, batch, 9)) << st.name << ": another mesh shows";
    }
  }
}

// The same mesh drawn again over other pixels, as a still picture is frame after frame: what the batch
// worked out for it before (kept from its second drawing on) serves only where everything a draw's coverage
// depends on is the same.
TEST(PathBatchTest, DrawnAgainGivesTheSamePixelsAsOneByOne) {
  const BatchCase before = kCases[2];  // boxes, black lines
  const auto varied = [&](const char* name, auto change) {
    BatchCase c = before;
    c.name = name;
    change(c);
    return c;
  };
  const BatchCase again[] = {
      varied("the same draws", [](BatchCase&) {}),
      varied("other line colours",
             [](BatchCase& c) {
               c.outline_color = {0.3f, 0.8f, 0.2f, 1};
             }),
      varied("a clip a pixel lower",
             [](BatchCase& c) {
               c.state = [](Canvas& canvas) {
                 canvas.translate(0, 1);
                 boxes_clip(canvas);
                 canvas.translate(0, -1);
               };
             }),
      varied("a shifted transform",
             [](BatchCase& c) {
               c.state = [](Canvas& canvas) {
                 boxes_clip(canvas);
                 canvas.translate(0.5f, 0);
               };
             }),
      varied("a wider pen", [](BatchCase& c) { c.width = 1.5f; }),
  };
  for (const BatchCase& c : again) {
    painted(before, 1, true);
    painted(before, 1, true);
    EXPECT_TRUE(same_pixels(painted(c, 2, true, 1), painted(c, 2, false, 1))) << c.name;
  }
}

// A batch's coverage is kept only for draws that one of the two batches before had too: a mesh drawn once
// (areas that move draw a new one every frame) is not kept, one drawn again is taken from its third drawing,
// and two meshes drawn in turn are both taken.
TEST(PathBatchTest, KeepsTheCoverageOfDrawsThatComeAgain) {
  const BatchCase c = kCases[2];  // boxes, black lines
  std::vector<std::uint64_t> hits;
  std::thread([&] {
    KeptMemory own;  // a memory of its own: nothing kept from other paints
    const KeptMemory::Use use(&own);
    const auto drawn = [&](std::uint32_t mesh_seed) {
      const std::uint64_t before = coverage_cache_counts().batches.hits;
      painted(c, 1, true, mesh_seed);
      hits.push_back(coverage_cache_counts().batches.hits - before);
    };
    for (const std::uint32_t mesh_seed : {1u, 1u, 1u, 2u, 3u, 2u, 3u, 2u, 3u}) drawn(mesh_seed);
  }).join();
  ASSERT_EQ(hits.size(), 9u);
  EXPECT_EQ(hits[0], 0u);
  EXPECT_EQ(hits[1], 0u) << "kept from its first drawing";
  EXPECT_GT(hits[2], 0u) << "not taken at its third drawing";
  EXPECT_EQ(hits[3] + hits[4] + hits[5] + hits[6], 0u) << "kept from a first drawing";
  EXPECT_GT(hits[7], 0u) << "the first of two meshes in turn not taken";
  EXPECT_GT(hits[8], 0u) << "the second of two meshes in turn not taken";
}

// The draws in order even where they overlap: a later draw covers an earlier one, and the outline lies
// over the triangles (a batch that blended out of order would leave an earlier colour on top).
TEST(PathBatchTest, KeepsTheOrderOfOverlappingDraws) {
  Surface surface = make_surface(kWidth, kHeight);
  Canvas& canvas = surface.canvas();
  std::vector<PathDraw> draws;
  const Color4f colors[] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
  for (const Color4f& color : colors) {
    Path p;
    p.add_rect({20, 20, 100, 80});
    Paint paint;
    paint.anti_alias = true;
    paint.style = PaintStyle::StrokeAndFill;
    paint.stroke_width = 2;
    paint.color = color;
    draws.push_back({p, paint});
  }
  canvas.draw_paths(draws);
  EXPECT_EQ(test::at(surface, 60, 50), (test::Rgba{0, 0, 255, 255}));
}

// Many large translucent draws, each over much of the others: blended in bands of rows at once, a run of
// them at a time (a run holds only so much coverage), every pixel still gets them in order.
TEST(PathBatchTest, ManyLargeOverlappingDrawsKeepTheirOrder) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> x(-20, kWidth + 20), y(-20, kHeight + 20), channel(0, 1);
  std::vector<PathDraw> draws;
  for (int i = 0; i < 640; ++i) {
    Path p;
    p.move_to(x(rng), y(rng));
    p.line_to(x(rng), y(rng));
    p.line_to(x(rng), y(rng));
    p.close();
    Paint paint;
    paint.anti_alias = true;
    paint.style = PaintStyle::StrokeAndFill;
    paint.stroke_width = 3;
    paint.color = {channel(rng), channel(rng), channel(rng), 0.55f};
    draws.push_back({std::move(p), paint});
  }
  for (const auto& [name, clip] : std::initializer_list<std::pair<const char*, std::function<void(Canvas&)>>>{
           {"boxes of whole pixels",
            [](Canvas& c) {
              c.clip_path(Path().add_rect({5, 5, 70, 60}).add_rect({90, 20, 150, 101}).add_rect({30, 70, 80, 115}),
                          ClipOp::Intersect, true);
            }},
           {"a clip of whole pixels", [](Canvas& c) {
              c.clip_rect({3, 9, 151, 113});
            }}}) {
    std::vector<Pixel> out[2];
    for (const bool batch : {true, false}) {
      Surface surface = make_surface(kWidth, kHeight);
      Canvas& canvas = surface.canvas();
      Paint copy;
      copy.blend_mode = BlendMode::Src;
      canvas.draw_image(random_pixels(7), 0, 0, FilterMode::Nearest, &copy);
      clip(canvas);
      if (batch) {
        canvas.draw_paths(draws);
      } else {
        for (const PathDraw& d : draws) canvas.draw_path(d.path, d.paint);
      }
      const Image image = surface.snapshot();
      out[batch ? 0 : 1].assign(image.pixels().begin(), image.pixels().end());
    }
    EXPECT_TRUE(same_pixels(out[0], out[1])) << name;
  }
}

// Grid lines over many areas apart, as the triangle censor draws them over a frame of detections: a line
// drawing of hundreds of triangles of a jittered grid (those near an area) through a clip of ten boxes in
// two rows on 640 x 360.
struct GridLines {
  static constexpr std::int32_t kW = 640, kH = 360;
  std::vector<Rect> areas;
  Path outline;

  explicit GridLines(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> jitter(-4, 4);
    std::uniform_int_distribution<int> shift(-5, 5);
    for (int k = 0; k < 10; ++k) {
      const auto x = static_cast<float>(20 + (k % 5) * 124 + shift(rng)),
                 y = static_cast<float>(40 + (k / 5) * 170 + shift(rng));
      areas.push_back({x, y, x + 60 + static_cast<float>(shift(rng)), y + 60 + static_cast<float>(shift(rng))});
    }
    constexpr int kCell = 11, kColumns = kW / kCell, kRows = kH / kCell;
    std::vector<Point> grid;
    for (int y = 0; y <= kRows; ++y) {
      for (int x = 0; x <= kColumns; ++x) {
        grid.push_back({std::round(static_cast<float>(x * kCell) + jitter(rng)),
                        std::round(static_cast<float>(y * kCell) + jitter(rng))});
      }
    }
    const auto at = [&](int x, int y) { return grid[static_cast<std::size_t>(y * (kColumns + 1) + x)]; };
    const auto add = [&](Point a, Point b, Point c) {
      const Rect r = Rect{std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                          std::max({a.y, b.y, c.y})}
                         .outset(3, 3);
      if (std::none_of(areas.begin(), areas.end(), [&](const Rect& area) { return area.intersect(r).has_value(); }))
        return;
      outline.move_to(a.x, a.y).line_to(b.x, b.y).line_to(c.x, c.y).close();
    };
    for (int y = 0; y < kRows; ++y) {
      for (int x = 0; x < kColumns; ++x) {
        add(at(x, y), at(x + 1, y), at(x + 1, y + 1));
        add(at(x, y), at(x + 1, y + 1), at(x, y + 1));
      }
    }
  }

  // The lines drawn in a batch or by themselves, through the areas as a clip, under `matrix`.
  std::vector<Pixel> drawn(const Paint& lines, bool batch, const Matrix& matrix = Matrix::identity()) const {
    Surface surface = make_surface(kW, kH);
    Canvas& canvas = surface.canvas();
    Path clip;
    for (const Rect& r : areas) clip.add_rect(r);
    canvas.clip_path(clip, ClipOp::Intersect, true);
    canvas.set_matrix(matrix);
    if (batch) {
      canvas.draw_paths(std::vector<PathDraw>{{outline, lines}});
    } else {
      canvas.draw_path(outline, lines);
    }
    const Image out = surface.snapshot();
    return {out.pixels().begin(), out.pixels().end()};
  }
};

Paint grid_line_paint(float width, StrokeJoin join) {
  Paint lines;
  lines.anti_alias = true;
  lines.style = PaintStyle::Stroke;
  lines.stroke_width = width;
  lines.stroke_join = join;
  return lines;
}

// With round corners the batch draws such lines by Cairo, in bands of rows at once. Cairo's pixels there
// depend on every edge in a row and on the extent of the whole drawing, so each band must come out as the
// whole drawing does.
TEST(PathBatchTest, GridLinesOverManyAreasGiveCairosPixels) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const GridLines grid(seed);
    const Paint lines = grid_line_paint(1 + static_cast<float>(seed % 2), StrokeJoin::Round);
    const std::vector<Pixel> batched = grid.drawn(lines, true), whole = grid.drawn(lines, false);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) differ += batched[i] != whole[i];
    EXPECT_EQ(differ, 0u) << "seed " << seed << ", " << grid.outline.contour_count() << " triangles";
  }
}

// With mitred or bevelled corners our own rasteriser draws them, following Cairo's: the very same coverage
// almost everywhere, and where Cairo splits the clipped outline at no corner of it, another sum of the
// same row (at most a sample row's worth of coverage apart). It leaves to Cairo what it does not follow.
TEST(PathBatchTest, MitredAndBevelledGridLinesFollowCairosCoverage) {
  struct Case {
    StrokeJoin join;
    float width;
    Matrix matrix;
  };
  const Case cases[] = {
      {StrokeJoin::Miter, 1, Matrix::identity()},
      {StrokeJoin::Miter, 2, Matrix::identity()},
      {StrokeJoin::Bevel, 1, Matrix::identity()},
      {StrokeJoin::Miter, 3.5f, Matrix::identity()},
      {StrokeJoin::Miter, 1.5f, Matrix::translate(2, 3) * Matrix::scale(0.75f, 0.75f)},
  };
  constexpr std::int32_t kW = GridLines::kW, kH = GridLines::kH;
  const IRect bounds{0, 0, kW, kH};
  for (const Case& c : cases) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      const GridLines grid(seed);
      const Paint lines = grid_line_paint(c.width, c.join);
      std::vector<IRect> boxes;
      for (const Rect& r : grid.areas) boxes.push_back(*IRect::round_out(r));
      std::vector<std::uint8_t> own(static_cast<std::size_t>(kW) * kH, 0);
      const std::array<double, 6> matrix{c.matrix.sx, c.matrix.ky, c.matrix.kx, c.matrix.sy, c.matrix.tx, c.matrix.ty};
      const std::string name = fmt::format("join {}, width {}, seed {}", static_cast<int>(c.join), c.width, seed);
      ASSERT_TRUE(detail::rasterize_polygon_stroke(grid.outline, lines, matrix, c.matrix, boxes,
                                                   {own.data(), static_cast<std::size_t>(kW), bounds, bounds}))
          << name;
      // Cairo's: an opaque colour over transparency leaves the coverage as the alpha.
      const std::vector<Pixel> cairo = grid.drawn(lines, false, c.matrix);
      std::size_t covered = 0, apart = 0;
      int worst = 0;
      for (std::size_t i = 0; i < cairo.size(); ++i) {
        const int d = std::abs(static_cast<int>(own[i]) - static_cast<int>(cairo[i] >> 24));
        covered += (cairo[i] >> 24) != 0;
        apart += d > 2;
        worst = std::max(worst, d);
      }
      EXPECT_GT(covered, 5000u) << name;
      EXPECT_LE(worst, 17) << name;
      EXPECT_LE(apart * 200, covered) << name << ": " << apart << " of " << covered << " pixels beyond 2 levels";
    }
  }
  // A few long shallow lines: most of their rows are worked out whole, where the two ways of working a row
  // out lie furthest apart (the grid's dense rows are mostly summed from sample rows). Through boxes side by
  // side, and through boxes one above the other: the rows between show nothing of lines that go on below,
  // a few of them within a band of rows, many of them over whole bands.
  for (const std::vector<Rect>& areas : {std::vector<Rect>{{20, 20, 300, 340}, {340, 20, 620, 340}},
                                         std::vector<Rect>{{20, 20, 620, 124}, {20, 127, 620, 340}},
                                         std::vector<Rect>{{20, 20, 620, 120}, {20, 236, 620, 340}}}) {
    GridLines few(1);
    few.areas = areas;
    few.outline = Path();
    few.outline.move_to(30, 40).line_to(600, 90).line_to(200, 300).close();
    few.outline.move_to(60, 320).line_to(580, 200).line_to(400, 30).close();
    std::vector<IRect> boxes;
    for (const Rect& r : few.areas) boxes.push_back(*IRect::round_out(r));
    for (const float width : {1.0f, 2.0f}) {
      const Paint lines = grid_line_paint(width, StrokeJoin::Miter);
      std::vector<std::uint8_t> own(static_cast<std::size_t>(kW) * kH, 0);
      ASSERT_TRUE(detail::rasterize_polygon_stroke(few.outline, lines, {1, 0, 0, 1, 0, 0}, Matrix::identity(), boxes,
                                                   {own.data(), static_cast<std::size_t>(kW), bounds, bounds}));
      const std::vector<Pixel> cairo = few.drawn(lines, false);
      std::size_t apart = 0;
      for (std::size_t i = 0; i < cairo.size(); ++i) {
        apart += std::abs(static_cast<int>(own[i]) - static_cast<int>(cairo[i] >> 24)) > 2;
      }
      EXPECT_EQ(apart, 0u) << "width " << width << ", " << areas.size() << " areas from " << areas[1].left << ", "
                           << areas[1].top;
    }
  }
  // Round corners, one box, and a clip box that holds the whole drawing are Cairo's.
  const GridLines grid(1);
  std::vector<std::uint8_t> own(static_cast<std::size_t>(kW) * kH, 0);
  const std::array<double, 6> identity{1, 0, 0, 1, 0, 0};
  std::vector<IRect> boxes;
  for (const Rect& r : grid.areas) boxes.push_back(*IRect::round_out(r));
  const detail::AlphaRows rows{own.data(), static_cast<std::size_t>(kW), bounds, bounds};
  EXPECT_FALSE(detail::rasterize_polygon_stroke(grid.outline, grid_line_paint(1, StrokeJoin::Round), identity,
                                                Matrix::identity(), boxes, rows));
  EXPECT_FALSE(detail::rasterize_polygon_stroke(grid.outline, grid_line_paint(1, StrokeJoin::Miter), identity,
                                                Matrix::identity(), std::span(boxes).first(1), rows));
  const std::vector<IRect> whole{bounds, IRect{kW + 10, 0, kW + 20, 10}};
  EXPECT_FALSE(detail::rasterize_polygon_stroke(grid.outline, grid_line_paint(1, StrokeJoin::Miter), identity,
                                                Matrix::identity(), whole, rows));
  EXPECT_TRUE(std::all_of(own.begin(), own.end(), [](std::uint8_t a) { return a == 0; }));
}

}  // namespace
}  // namespace tessaly::canvas
