// The square mosaic's row form: known pixels where cells leave the frame or have fractional sizes, and
// every pixel against the mosaic worked out point by point, on every instruction set.

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "canvas/pixel_kernel.hpp"
#include "canvas/probe.hpp"
#include "canvas/runtime_effect.hpp"
#include "canvas/surface.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/test_pictures.hpp"

namespace tessaly::censoring::effects {
namespace {

using namespace canvas;

using test::coordinate_image;
using test::ForcedTarget;
using test::make_surface;
using test::Rgba;
using test::rgba;
using test::textured_image;

// Draws pictures through the mosaic effect and compares the painted pixels with values worked out
// separately. A Settings record feeds both sides: uniforms() turns it into the effect's uniforms,
// and reference_pixel() evaluates the same numbers directly in float. The table test draws each
// case under each instruction set the machine supports and compares the whole surface with the
// reference, using the same child shader and the canvas's own matrix for both. The last test does
// without the reference and checks chosen pixels against values derived by hand.
struct Settings {
  float size = 10;
  float precision = 0;
  float grid = 0;
  Float4 grid_color;  // components exact in half precision, as the uniform holds them
  bool accurate = false;
  bool grayscale = false;
};

// The grid colour is filled in whatever the grid width, because it is read only when grid is above
// 0. Its alpha of 0.625 lets the picture show through the lines, so a grid case also tests the
// blend.
Settings cells(float size, bool accurate, float grid = 0, float precision = 0, bool grayscale = false) {
  return {size, precision, grid, {1, 0.5f, 0.25f, 0.625f}, accurate, grayscale};
}

CellUniforms uniforms(const Settings& m) {
  return {.pixel_size = m.size,
          .color_precision = m.precision,
          .grid_width = m.grid,
          .grid_color = m.grid_color,
          .accurate_sampling = m.accurate,
          .grayscale = m.grayscale};
}

// The mosaic at device pixel (x, y) as its definition reads, point by point.
Pixel reference_pixel(const Settings& m, const ChildSampler& image, const Matrix& to_local, std::int32_t x,
                      std::int32_t y) {
  // The half moves from the pixel's corner to its centre, which is the point the mosaic is
  // evaluated at. The matrix then takes it from device to local space, where the cells are laid
  // out.
  const Point p = to_local.map({static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f});
  const float s = m.size;
  // Floor, not truncation, keeps cells the same size left of and above the origin: with s = 10, x
  // = -2.5 gives -10, where truncation would give 0 and merge two cells.
  const float ox = std::floor(p.x / s) * s, oy = std::floor(p.y / s) * s;
  // The grid takes the last m.grid units at the right and bottom of a cell. With cells of 4 and a
  // grid of 5 the limit is -1, so each pixel is a grid pixel.
  if (m.grid > 0 && (p.x - ox > s - m.grid || p.y - oy > s - m.grid)) {
    const Float4 g = m.grid_color;
    // Under the line lies the picture at this very point, not the cell's colour. The factor g.a
    // scales the alpha too: over an opaque picture, 0.625 gives 0.625 × 0.625 + 0.375 = 0.765625.
    return float4_to_pixel(g * g.a + image(p.x, p.y) * (1.0f - g.a));
  }
  const float cx = ox + s / 2.0f, cy = oy + s / 2.0f;
  Float4 c;
  if (m.accurate) {
    // Samples start at the cell's left or top edge and are at least one unit apart. A size of 12.5
    // has step 1.25 and offsets -6.25 to 5, ten an axis; a size of 2.5 has step 1 and offsets
    // -1.25, -0.25 and 0.75.
    const float step = std::max(1.0f, s / 10.0f), half = s / 2.0f;
    // When the step is s / 10, the eleventh offset equals half in exact arithmetic; the bound of
    // 10 keeps rounding from letting it in.
    for (int i = 0; i < 10 && -half + static_cast<float>(i) * step < half; ++i) {
      for (int j = 0; j < 10 && -half + static_cast<float>(j) * step < half; ++j)
        c += image(cx + (-half + static_cast<float>(i) * step), cy + (-half + static_cast<float>(j) * step));
    }
    // n is a ratio and need not be whole: size 12.5 divides its 100 samples by 100, size 2.5
    // divides its nine by 6.25.
    const float n = s / step;
    c = c * (1.0f / (n * n));
  } else {
    c = image(cx, cy);
  }
  // Grayscale comes before the rounding below, so with both on it is the luminance that gets
  // rounded. Alpha passes through both steps unchanged.
  if (m.grayscale) {
    const float l = 0.299f * c.r + 0.587f * c.g + 0.114f * c.b;
    c = {l, l, l, c.a};
  }
  if (m.precision > 0) {
    // Rounds to the nearest multiple, halves upwards: with a precision of 0.2, 0.47 becomes
    // floor(2.35 + 0.5) × 0.2 = 0.4. The test for a precision above 0 also keeps the division from
    // being by zero.
    auto round_to = [&](float v) { return std::floor(v / m.precision + 0.5f) * m.precision; };
    c = {round_to(c.r), round_to(c.g), round_to(c.b), c.a};
  }
  return float4_to_pixel(c);
}

struct Case {
  // The defaults let a table row stop after its last unusual setting: without more, the canvas is
  // untransformed, the picture clamped and the whole surface painted.
  Case(
      std::string name, Settings settings, std::function<void(Canvas&)> transform = [](Canvas&) {},
      TileMode tile = TileMode::Clamp, Matrix picture_matrix = {}, std::optional<IRect> rect = {})
      : name(std::move(name)),
        settings(settings),
        transform(std::move(transform)),
        tile(tile),
        picture_matrix(picture_matrix),
        rect(rect) {}

  std::string name;
  Settings settings;
  std::function<void(Canvas&)> transform;
  TileMode tile;
  Matrix picture_matrix;      // the child's own transform
  std::optional<IRect> rect;  // drawn through this rectangle rather than over everything
};

TEST(MosaicRowsTest, EveryPixelIsThePointByPointMosaicOnEveryInstructionSet) {
  const Image image = textured_image(61, 47);
  const std::vector<Case> cases = {
      {"quick, whole cells", cells(10, false)},
      {"quick, odd offset", cells(7, false), [](Canvas& c) { c.translate(-3, 5); }},
      {"quick, fractional size and offset", cells(4.7f, false), [](Canvas& c) { c.translate(1.25f, -2.5f); }},
      {"quick, cells smaller than a pixel", cells(0.6f, false)},
      {"accurate, ten steps of 1.25", cells(12.5f, true)},
      {"accurate, three samples of a small cell", cells(2.5f, true), [](Canvas& c) { c.translate(0.5f, 0.25f); }},
      {"accurate, cells past the frame's edges", cells(29.296875f, true), [](Canvas& c) { c.translate(-13, 9); }},
      {"accurate, scaled canvas", cells(6.3f, true), [](Canvas& c) { c.scale(1.5f, 0.75f); }},
      {"quick, mirrored canvas", cells(8, false),
       [](Canvas& c) {
         // Together these make device x = 61 - local x, so the picture, 61 wide, is mirrored onto
         // itself: the centre of device pixel 0 reads local 60.5.
         c.translate(61, 0);
         c.scale(-1, 1);
       }},
      {"grid of whole pixels", cells(9, false, 2)},
      {"fractional grid and cells, offset", cells(5.5f, true, 1.5f), [](Canvas& c) { c.translate(-2.25f, 3.5f); }},
      {"grid wider than the cells", cells(4, false, 5)},
      {"grayscale and precision", cells(6, true, 0, 0.2f, true)},
      {"precision of thirds", cells(3, false, 0, 1.0f / 3.0f), [](Canvas& c) { c.translate(1, 1); }},
      {"decal picture", cells(7, true, 1), [](Canvas& c) { c.translate(-5, 6); }, TileMode::Decal},
      {"repeated picture", cells(11, true), [](Canvas& c) { c.translate(20, -30); }, TileMode::Repeat},
      {"mirrored picture", cells(6, false), [](Canvas& c) { c.translate(-31, 17); }, TileMode::Mirror},
      {"transformed picture", cells(6, true, 1), [](Canvas&) {}, TileMode::Clamp, Matrix{1.5f, 0, 0, 0.75f, -3, 2}},
      {"rotated canvas", cells(5, true), [](Canvas& c) { c.rotate(17, 30, 20); }},
      {"cells smaller than a pixel, rotated canvas", cells(0.7f, false), [](Canvas& c) { c.rotate(-9, 30, 20); }},
      {"through a rectangle", cells(7.5f, false, 2), [](Canvas&) {}, TileMode::Clamp, Matrix{}, IRect{13, 9, 50, 40}},
  };

  // Returns the painted pixels and fills expected in the same row order, so that one index names
  // the same pixel in both.
  auto shade = [&](const Case& k, std::vector<Pixel>& expected) {
    Surface s = make_surface(image.width(), image.height());
    k.transform(s.canvas());
    const Shader child = *Shader::image(image, k.tile, k.tile, FilterMode::Linear, k.picture_matrix);
    const std::array<Shader, 1> children = {child};
    Paint p;
    // Src replaces what is on the surface, so translucent results, such as those of the decal
    // case, are compared unblended.
    p.blend_mode = BlendMode::Src;
    p.shader = mosaic_pixel_effect().make_shader(uniforms(k.settings), children).value();
    if (k.rect) {
      s.canvas().draw_rect(Rect::from_xywh(static_cast<float>(k.rect->left), static_cast<float>(k.rect->top),
                                           static_cast<float>(k.rect->width()), static_cast<float>(k.rect->height())),
                           p);
    } else {
      s.canvas().draw_paint(p);
    }
    const ChildSampler sampler(*child.as_image());
    // Read back from the canvas after the case's transform, so the reference uses the matrix the
    // drawing used. The transform must be invertible.
    const Matrix to_local = *s.canvas().total_matrix().invert();
    expected.clear();
    std::vector<Pixel> got;
    for (std::int32_t y = 0; y < s.height(); ++y) {
      for (std::int32_t x = 0; x < s.width(); ++x) {
        const bool inside =
            !k.rect || (x >= k.rect->left && x < k.rect->right && y >= k.rect->top && y < k.rect->bottom);
        // Outside the rectangle the fresh surface must still be zero, which also catches drawing
        // beyond its edges.
        expected.push_back(inside ? reference_pixel(k.settings, sampler, to_local, x, y) : Pixel{0});
        got.push_back(s.pixel(x, y));
      }
    }
    return got;
  };

  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (const std::int64_t target : targets) {
    // Declared outside the case loop so that it is alive during each shade() call for this target.
    ForcedTarget forced(target);
    for (const Case& k : cases) {
      std::vector<Pixel> expected;
      const std::vector<Pixel> got = shade(k, expected);
      std::size_t differing_cells = 0;
      // Counts changes between neighbours in row order, so a cell's edge counts again on each row
      // it crosses.
      for (std::size_t j = 1; j < expected.size(); ++j) differing_cells += expected[j] != expected[j - 1];
      ASSERT_GT(differing_cells, 10u) << k.name << ": a flat result would prove little";
      for (std::size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(rgba(got[j]), rgba(expected[j]))
            << k.name << " on " << hwy::TargetName(target) << " at pixel " << j % 61 << ", " << j / 61;
      }
    }
  }
}

TEST(MosaicRowsTest, CellsPastTheFrameSampleTheClampedPicture) {
  const Image image = coordinate_image(40, 40);
  const std::array<Shader, 1> children = {*Shader::image(image, TileMode::Clamp, TileMode::Clamp, FilterMode::Linear)};
  auto run = [&](const Settings& m, float tx, float ty) {
    Surface s = make_surface(40, 40);
    s.canvas().translate(tx, ty);
    Paint p;
    p.blend_mode = BlendMode::Src;
    p.shader = mosaic_pixel_effect().make_shader(uniforms(m), children).value();
    s.canvas().draw_paint(p);
    return s;
  };
  // Shifted by 3: device pixels 0..2 lie in the cell at -10..0, whose centre -5 clamps to the picture's
  // first pixel; pixels 3..12 lie in the cell at 0..10, centre 5.
  Surface quick = run(cells(10, false), 3, 3);
  EXPECT_EQ(quick.pixel(1, 1), image.pixel(0, 0));
  // Row 12 has its centre at local 9.5, still in the cell 0..10 with centre 5, while column 2
  // stays in the clamped cell.
  EXPECT_EQ(quick.pixel(2, 12), image.pixel(0, 5));
  EXPECT_EQ(quick.pixel(3, 3), image.pixel(5, 5));
  // Row 13 is the first of the next cell: its centre is at local 10.5, and the cell's centre is
  // 15.
  EXPECT_EQ(quick.pixel(12, 13), image.pixel(5, 15));
  // Cells of 15 unshifted: the cell at 30..45 crosses the right edge. Accurate sampling reads columns
  // 30, 31, 33, 34, 36, 37 and 39, 40, 42, 43 clamped to 39: mean 35.7, red 4 × 35.7 = 142.8; rows 0..13 of
  // the first cell row likewise give green 4 × 6.5 = 26.
  Surface accurate = run(cells(15, true), 0, 0);
  EXPECT_EQ(rgba(accurate.pixel(39, 0)), (Rgba{143, 26, 0, 255}));
  // The centre of row 14 is at 14.5, below 15, so this opposite corner of the visible cell has the
  // same colour.
  EXPECT_EQ(rgba(accurate.pixel(30, 14)), (Rgba{143, 26, 0, 255}));
  // A cell size of 2.5: columns 0, 1 | 2, 3, 4 | 5, 6 | 7, 8, 9 with centres 1.25, 3.75, 6.25, 8.75.
  Surface fractional = run(cells(2.5f, false), 0, 0);
  // Pixel 2 has its centre exactly on the edge at 2.5 and belongs to the cell that starts there,
  // as pixel 7 does at 7.5. The source row is 1 because the first cell row also has its centre at
  // 1.25.
  const std::array<std::pair<std::int32_t, std::int32_t>, 10> column_source = {
      {{0, 1}, {1, 1}, {2, 3}, {3, 3}, {4, 3}, {5, 6}, {6, 6}, {7, 8}, {8, 8}, {9, 8}}};
  for (const auto& [x, source] : column_source) EXPECT_EQ(fractional.pixel(x, 0), image.pixel(source, 1)) << x;
}

}  // namespace
}  // namespace tessaly::censoring::effects
