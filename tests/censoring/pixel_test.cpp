// Pixel censor: the cell uniforms, detection-scaled cells, and probes of every type in both modes.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "canvas/probe.hpp"
#include "canvas/runtime_effect.hpp"
#include "censoring/area_outlines.hpp"
#include "censoring/halftone.hpp"
#include "censoring/pixel.hpp"
#include "painter_fixture.hpp"
#include "support/pixels.hpp"

namespace tessaly::censoring {
namespace {

using tessaly::testing::hash_text;
using tessaly::testing::kHashStart;
using tessaly::testing::pixel_hash;
using tessaly::testing::pixels_of;
using tessaly::testing::same_pixels;

using config::CensorSelectionMode;
using config::PixelCensorEffectConfig;
using config::PixelCensorEffectType;
using test::Frame;
using test::Rgba;

// Paints small frames with the pixel censor and reads the pixels back, or checks the numbers the
// painter derives from its settings. Most tests build a configuration with pixel_config, wrap an
// image in a Frame, hand its step to paint_pixel_step and compare single pixels, counts or a hash.
// The images are made so that an untouched pixel can be told from a painted one by its colour. The
// halftone tests also call halftone_geometry directly, since its limits on cell, region and
// spacing keep the work finite for extreme settings.
constexpr auto kRegular = CensorSelectionMode::Regular;
constexpr auto kInverse = CensorSelectionMode::Inverse;

// Sets what the tests rely on and leaves the other fields at their defaults, the colour mode among
// them, so a halftone from here derives its colours from the image until a test sets Simple. With
// 256 colours the channels are not quantised.
PixelCensorEffectConfig pixel_config(PixelCensorEffectType type, float size, float grid = 0,
                                     std::int32_t colors = 256) {
  PixelCensorEffectConfig c;
  c.type = type;
  c.size = size;
  c.grid_width = grid;
  c.channel_colors = colors;
  c.grid_color = config::Color(0xFFFFFFFF);
  c.sampling_mode = config::PixelSamplingMode::Quick;
  c.density = 1;
  return c;
}

// The hexagon has the area of the square cell: a side s covers 2.598 × s², so 10 × 10 = 100 gives
// s = 6.204. A grid line is added to the cell, 10 + 1 = 11. The precision is 1 / (colours - 1), so
// 5 colours give 0.25, and a result of zero or less stands for no quantising, which is why 0 and
// -5 colours are harmless.
TEST(PixelUniformsTest, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    PixelCensorEffectConfig config;
    bool hexagon;
    float pixel_size, precision, grid;
  } cases[] = {
      {"mosaic 10", pixel_config(PixelCensorEffectType::Mosaic, 10), false, 10, -1, 0},
      {"hexagon of the same area", pixel_config(PixelCensorEffectType::Hexagon, 10), true, 6.2040f, -1, 0},
      {"size 0.5 gives the minimum 2", pixel_config(PixelCensorEffectType::Mosaic, 0.5f), false, 2, -1, 0},
      {"size not a number gives 2", pixel_config(PixelCensorEffectType::Mosaic, nan), false, 2, -1, 0},
      {"grid 0.2 is 1 pixel inside the cell", pixel_config(PixelCensorEffectType::Mosaic, 10, 0.2f), false, 11, -1, 1},
      {"grid not a number is none", pixel_config(PixelCensorEffectType::Mosaic, 10, nan), false, 10, -1, 0},
      {"two colours", pixel_config(PixelCensorEffectType::Mosaic, 10, 0, 2), false, 10, 1, 0},
      {"one colour counts as two", pixel_config(PixelCensorEffectType::Mosaic, 10, 0, 1), false, 10, 1, 0},
      {"zero colours stay unquantised", pixel_config(PixelCensorEffectType::Mosaic, 10, 0, 0), false, 10, -1, 0},
      {"five colours", pixel_config(PixelCensorEffectType::Mosaic, 10, 0, 5), false, 10, 0.25f, 0},
      {"negative colours stay unquantised", pixel_config(PixelCensorEffectType::Mosaic, 10, 0, -5), false, 10,
       -1.0f / 6, 0},
  };
  for (const Case& c : cases) {
    const effects::CellUniforms u = pixel_uniforms(c.config, 1, 1, c.hexagon);
    EXPECT_NEAR(u.pixel_size, c.pixel_size, 1e-3) << c.name;
    EXPECT_FLOAT_EQ(u.color_precision, c.precision) << c.name;
    EXPECT_EQ(u.grid_width, c.grid) << c.name;
    EXPECT_FLOAT_EQ(u.grid_color.r, 255.0f / 256) << c.name << ": bytes over 256";
    EXPECT_FLOAT_EQ(u.grid_color.a, 255.0f / 256) << c.name;
    EXPECT_FALSE(u.accurate_sampling) << c.name;
  }
  // The smallest 32-bit integer minus 1 does not fit in 32 bits, so this count fails if the
  // precision is worked out in that type. It must end up unquantised like the other negative
  // counts.
  auto lowest = pixel_config(PixelCensorEffectType::Mosaic, 10, 0, std::numeric_limits<std::int32_t>::min());
  EXPECT_LE(pixel_uniforms(lowest, 1, 1, false).color_precision, 0) << "no overflow in the subtraction";
  auto accurate_gray = pixel_config(PixelCensorEffectType::Mosaic, 10);
  accurate_gray.sampling_mode = config::PixelSamplingMode::Accurate;
  accurate_gray.grayscale = true;
  const effects::CellUniforms u = pixel_uniforms(accurate_gray, 1, 1, false);
  EXPECT_TRUE(u.accurate_sampling);
  EXPECT_TRUE(u.grayscale);
}

// The cell scale is the detection's side over 256, whatever the frame: 512 gives 2, and a size of
// 10 becomes a cell of 20. The frame scale passed along goes from 1 to 2 between the cases and
// must not change the cell.
TEST(PixelAreaCellScaleTest, ADetectionOf512DoublesTheCellAtEveryFrameSize) {
  struct Case {
    float frame_w, frame_h, detection_side, cell;
  } cases[] = {{1024, 1024, 512, 20}, {2048, 2048, 512, 20}, {1920, 1080, 512, 20}, {2048, 2048, 256, 10}};
  for (const Case& c : cases) {
    const float scale = (c.frame_w + c.frame_h) * 0.5f / 1024;
    Detection small, large;
    small.box = {0, 0, 10, 10};
    large.box = {100, 100, 100 + c.detection_side, 100 + c.detection_side};
    // The large box stands between two small ones, so the result can't come from the first or last
    // member, nor from an average: the largest detection decides.
    const float cell_scale = pixel_area_cell_scale({small, large, small}, c.frame_w, c.frame_h, scale);
    EXPECT_FLOAT_EQ(cell_scale, c.detection_side / 256) << c.frame_w;
    EXPECT_EQ(pixel_uniforms(pixel_config(PixelCensorEffectType::Mosaic, 10), scale, cell_scale, false).pixel_size,
              c.cell)
        << c.frame_w;
  }
}

// Red and green encode the position, so every pixel differs.
canvas::Image coordinate_image(std::int32_t w, std::int32_t h) {
  // Eight steps per pixel keep neighbours well apart, and (12, 12) reads as 96, 96, 0. The width
  // and height must not go past 32: at 32 the product is 256, which no longer fits its byte and
  // runs into the next channel.
  return test::image_of(w, h, [](int x, int y) {
    return 0xFF000000u | static_cast<std::uint32_t>(x * 8) << 16 | static_cast<std::uint32_t>(y * 8) << 8;
  });
}

TEST(PixelCellsTest, MosaicCellsInsideTheAreaGlitchDrawsTheSame) {
  // The area starts at 4, off the cell grid, to show that cells are counted from the frame's
  // corner. Counted from the area's corner, the first cell would be (4..12) with its centre at 8,
  // and pixel (8, 8) would read 64 instead of 96.
  Frame mosaic(coordinate_image(24, 24), {4, 4, 20, 20});
  ASSERT_TRUE(paint_pixel_step(pixel_config(PixelCensorEffectType::Mosaic, 8), mosaic.step()));
  // Cells of 8 from the frame's origin: (8..16) takes its centre (12, 12).
  EXPECT_EQ(mosaic.at(8, 8), (Rgba{96, 96, 0, 255}));
  // The opposite corner of the same cell has the same colour, so the whole cell is flat.
  EXPECT_EQ(mosaic.at(15, 15), (Rgba{96, 96, 0, 255}));
  EXPECT_EQ(mosaic.at(4, 4), (Rgba{32, 32, 0, 255})) << "the cell (0..8) cut by the area";
  // Had the cell (0..8) been painted past the area's edge, this pixel would read 32 like the one
  // at (4, 4).
  EXPECT_EQ(mosaic.at(2, 2), (Rgba{16, 16, 0, 255})) << "outside the area";

  // The whole frames are compared, so a Glitch cell that differs from Mosaic anywhere, edges
  // included, fails here.
  Frame glitch(coordinate_image(24, 24), {4, 4, 20, 20});
  ASSERT_TRUE(paint_pixel_step(pixel_config(PixelCensorEffectType::Glitch, 8), glitch.step()));
  EXPECT_PRED_FORMAT3(same_pixels, pixels_of(glitch.surface), pixels_of(mosaic.surface), 24);

  // The same size in another tiling has to give another picture, while the pixels outside the area
  // stay as they were.
  Frame hexagon(coordinate_image(24, 24), {4, 4, 20, 20});
  ASSERT_TRUE(paint_pixel_step(pixel_config(PixelCensorEffectType::Hexagon, 8), hexagon.step()));
  EXPECT_NE(pixels_of(hexagon.surface), pixels_of(mosaic.surface));
  EXPECT_EQ(hexagon.at(2, 2), (Rgba{16, 16, 0, 255}));
}

// The inverse takes two calls in this order: the step covers the whole frame, then
// paint_clip_areas draws the original image back inside the areas. The other way round the cover
// would go over the restored areas.
TEST(PixelCellsTest, InverseCoversTheFrameThenTheAreasComeBack) {
  const canvas::Rect area{8, 8, 16, 16};
  for (PixelCensorEffectType type :
       {PixelCensorEffectType::Mosaic, PixelCensorEffectType::Hexagon, PixelCensorEffectType::Halftone}) {
    Frame f(coordinate_image(24, 24), area);
    ASSERT_TRUE(paint_pixel_step(pixel_config(type, 8), f.step(kInverse))) << static_cast<int>(type);
    EXPECT_NE(f.at(1, 1), (Rgba{8, 8, 0, 255})) << static_cast<int>(type) << ": covered";
    // The area has no members; its rectangles alone say where the image returns. For the mosaic,
    // (10, 10) lies in the cell centred on 12 and would read 96 without this second call, against
    // 80 once restored.
    const std::vector<CensorArea> areas = {{{}, area, area}};
    ASSERT_TRUE(paint_clip_areas(areas, {config::CensorAreaShape::Rectangle, 1, 0, 0}, std::nullopt, std::nullopt,
                                 f.image, f.surface.canvas(), f.paint, 1));
    EXPECT_EQ(f.at(10, 10), (Rgba{80, 80, 0, 255})) << static_cast<int>(type) << ": restored";
  }
}

TEST(PixelCellsTest, PerAreaCellsFollowTheDetection) {
  // A 256 × 256 detection on a 1024 frame: cells of exactly `size`; a 512 one: twice that.
  for (float side : {256.0f, 512.0f}) {
    // The frame is only 32 pixels wide while the detection below is 256 or 512: the detection is
    // there for its side, and the step's outline covers the frame.
    Frame f(coordinate_image(32, 32), {0, 0, 32, 32});
    CensorArea area;
    Detection d;
    d.box = {0, 0, side, side};
    area.members = {d};
    // The frame's mean side is 32, so scale it back to the 1024 reference for the detection sizes.
    const EffectStep step = f.step(kRegular, 0, 1);
    // The step is built again from the first one's parts because only the scale differs, 32 / 1024
    // in place of 1.
    EffectStep big{step.canvas, step.image, step.paint, kRegular, step.outline, step.bounds, 32.0f / 1024, 0};
    // The size works out as 4 × 1024 / 32 / 8 = 16. A side of 256 scales it by 1 and one of 512 by
    // 2.
    ASSERT_TRUE(paint_pixel_area_step(pixel_config(PixelCensorEffectType::Mosaic, 4 * 1024.0f / 32 / 8), big, area));
    // size × cell scale = 16 × side / 256 … cell 16 for 256, 32 for 512.
    const int cell = side == 256 ? 16 : 32;
    EXPECT_EQ(f.at(0, 0), f.at(cell - 1, cell - 1)) << side;
    // A cell of 32 fills the frame, so the next cell would begin at pixel 32, outside the surface,
    // and there is nothing to compare.
    if (cell < 32) {
      EXPECT_NE(f.at(0, 0), f.at(cell, cell)) << side;
    }
  }
}

TEST(HalftoneTest, FixedColoursWithAndWithoutBackground) {
  // Both backgrounds have the same white and differ only in alpha, so it is the alpha that decides
  // whether the image or the background shows between the dots.
  for (std::uint32_t bg : {0x00FFFFFFu, 0xFFFFFFFFu}) {
    Frame f(test::flat_image(40, 40, 0xFF808080), {0, 0, 40, 40});
    auto config = pixel_config(PixelCensorEffectType::Halftone, 8);
    config.color_mode = config::PixelColorMode::Simple;
    config.color = config::Color(0xFF000000);
    config.bg_color = config::Color(bg);
    ASSERT_TRUE(paint_pixel_step(config, f.step()));
    // The three classes leave gaps on purpose: the blended edge pixels of a dot fall between them
    // and count as none. A background pixel may be 254, as 255 / 256 of white is slightly less
    // than white.
    int image_shows = 0, background = 0, dark = 0;
    for (canvas::Pixel p : pixels_of(f.surface)) {
      image_shows += canvas::pixel_g(p) == 0x80;
      background += canvas::pixel_g(p) >= 254;
      dark += canvas::pixel_g(p) < 0x40;
    }
    EXPECT_GT(dark, 0) << std::hex << bg;
    if (bg >> 24 == 0) {
      // A quarter of the frame is 400 of its 1600 pixels, a loose floor that does not depend on
      // the exact dot layout.
      EXPECT_GT(image_shows, 40 * 40 / 4) << "the image between the dots";
      EXPECT_EQ(background, 0);
    } else {
      EXPECT_GT(background, 40 * 40 / 4) << "a flat background (255 / 256 of it) between the dots";
    }
  }
}

TEST(HalftoneTest, DerivedColoursWhitePaperBlackDots) {
  // With derived colours a white image needs no ink at all, so every pixel looked at must stay
  // pure white.
  Frame white(test::flat_image(40, 40, 0xFFFFFFFF), {0, 0, 40, 40});
  ASSERT_TRUE(paint_pixel_step(pixel_config(PixelCensorEffectType::Halftone, 8), white.step()));
  // The region reaches a dot radius past the frame, where it reads nothing (black): look inside.
  for (int y = 0; y < 28; ++y) {
    for (int x = 0; x < 28; ++x) ASSERT_EQ(white.at(x, y), (Rgba{255, 255, 255, 255})) << x << ", " << y;
  }

  Frame black(test::flat_image(40, 40, 0xFF000000), {0, 0, 40, 40});
  ASSERT_TRUE(paint_pixel_step(pixel_config(PixelCensorEffectType::Halftone, 8), black.step()));
  int ink = 0, paper = 0;
  for (canvas::Pixel p : pixels_of(black.surface)) {
    // Opaque black and opaque white read the same in either channel order, so the raw pixel value
    // can be compared here.
    ink += p == 0xFF000000u;
    paper += p == 0xFFFFFFFFu;
    // Blended edges between black and white are greys with equal red and blue. Cyan or yellow ink
    // would set the two apart.
    ASSERT_EQ(canvas::pixel_r(p), canvas::pixel_b(p)) << "only black ink";
  }
  EXPECT_GT(ink, 0);
  EXPECT_GT(paper, 0) << "dots of radius R / 2 leave paper between them";
}

TEST(HalftoneTest, GeometryIsBoundedForAnySize) {
  const canvas::Rect bounds{10, 10, 30, 30};
  // Without the cap the region would grow with the size and its buffer with it. The product below
  // allows four squares of the longer side, 4 × 64 × 64 = 16384 pixels.
  auto huge = pixel_config(PixelCensorEffectType::Halftone, 1e6f);
  const HalftoneGeometry g = halftone_geometry(huge, bounds, 64, 48, 1);
  EXPECT_EQ(g.cell, 64) << "capped at the frame's longer side";
  EXPECT_LE(g.region.width * g.region.height, 4 * 64 * 64);
  const HalftoneGeometry zero = halftone_geometry(pixel_config(PixelCensorEffectType::Halftone, 0), bounds, 64, 48, 1);
  EXPECT_EQ(zero.cell, 1) << "a size of 0 still gives 1-pixel cells";
  EXPECT_EQ(zero.spacing, 2) << "their dots no closer than every other pixel";

  // The lattice is no denser than a quarter of a dot's radius: density 10 spaces as 4 does, 2 as itself.
  auto dense = pixel_config(PixelCensorEffectType::Halftone, 40);
  // Changes the density in the shared configuration and keeps the size of 40, so the results can
  // be compared with each other.
  const auto spacing = [&](float density) {
    dense.density = density;
    return halftone_geometry(dense, bounds, 64, 48, 1).spacing;
  };
  // A dot has the area of its cell: 40² = π × r² gives r = 22.57. Density 2 then spaces by 11.28,
  // rounded to 11, and density 4 by 5.64, rounded to 6. Density 10 would give 2 and 1e30 would
  // give 0, a lattice that never advances, if the limit did not hold both at 6.
  const float radius = std::sqrt(40.0f * 40.0f / 3.1415927f);
  EXPECT_EQ(spacing(2), std::round(radius / 2));
  EXPECT_EQ(spacing(4), std::round(radius / 4));
  EXPECT_EQ(spacing(10), spacing(4));
  EXPECT_EQ(spacing(1e30f), spacing(4));
}

// Sizes, densities and bounds that put dots on every edge of the region, quick and accurate sampling,
// both colour modes: nothing reads outside the buffer (the sanitizer build checks) and all succeed.
TEST(HalftoneTest, AnySizeDensityAndBoundsDrawWithoutFailing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const canvas::Image image = coordinate_image(24, 20);
  // The loops make 8 × 6 × 3 × 2 × 2 = 576 paintings, which is why the frame is so small. Zero,
  // negative, infinite and not-a-number settings have to paint as well, not return an error.
  for (float size : {0.0f, 1.0f, 3.0f, 7.0f, 1e6f, nan, inf, -4.0f}) {
    for (float density : {0.0f, 0.3f, 1.0f, 2.5f, nan, -1.0f}) {
      // The bounds are the whole frame, a strip that ends on the bottom edge, and the last row
      // alone.
      for (const canvas::Rect bounds :
           {canvas::Rect{0, 0, 24, 20}, canvas::Rect{3, 5, 9, 20}, canvas::Rect{0, 19, 24, 20}}) {
        for (auto mode : {config::PixelColorMode::Cmyk, config::PixelColorMode::Simple}) {
          for (auto sampling : {config::PixelSamplingMode::Quick, config::PixelSamplingMode::Accurate}) {
            auto config = pixel_config(PixelCensorEffectType::Halftone, size);
            config.density = density;
            config.color_mode = mode;
            config.sampling_mode = sampling;
            Frame f(image, bounds);
            ASSERT_TRUE(paint_pixel_step(config, f.step())) << size << " " << density;
          }
        }
      }
    }
  }
}

// At 2° (the yellow pass) these bounds put a dot exactly on the region's bottom edge, which has no buffer
// row to sample: it is skipped (the sanitizer build catches a read past the buffer).
TEST(HalftoneTest, ADotOnTheBottomEdgeIsSkipped) {
  const canvas::Rect bounds{0, 4, 31, 5};
  // The geometry is checked first because the painting below tests the edge only while the region
  // ends at exactly 6. If the geometry changes, the bounds have to be chosen anew.
  const HalftoneGeometry g = halftone_geometry(pixel_config(PixelCensorEffectType::Halftone, 1), bounds, 40, 40, 1);
  EXPECT_EQ(g.region.y + g.region.height, 6) << "the dot lands on y = 6";
  Frame f(test::flat_image(40, 40, 0xFF808080), bounds);
  ASSERT_TRUE(paint_pixel_step(pixel_config(PixelCensorEffectType::Halftone, 1), f.step()));
}

// The dots' exact pixels, as a hash of the painted frame per shape and colour mode over sizes (down to dots
// smaller than a pixel), densities and both samplings: any change to what the halftone paints shows here. The shapes:
// two areas (a rectangle and a circle, anti-aliased edges), the same feathered, the inverse (the whole frame) and an
// area hanging past the frame's corner.
TEST(HalftoneTest, PaintsTheSamePixelsAsBefore) {
  // The factors spread each channel over nearly its whole byte without overflow: the last column
  // gives 95 × 21 / 8 = 249 in red and the last row 71 × 7 / 2 = 248 in green.
  const canvas::Image image = test::image_of(96, 72, [](int x, int y) {
    return 0xFF000000u | static_cast<std::uint32_t>(x * 21 / 8) << 16 | static_cast<std::uint32_t>(y * 7 / 2) << 8 |
           static_cast<std::uint32_t>((x * y + 3 * x) % 256);
  });
  enum class Shape { Areas, Feathered, Inverse, PastTheCorner };
  struct Case {
    Shape shape;
    config::PixelColorMode mode;
    std::uint64_t hash;
  } cases[] = {
      {Shape::Areas, config::PixelColorMode::Cmyk, 0xcd81566556448298u},
      {Shape::Areas, config::PixelColorMode::Simple, 0xc22e95e89c491d5au},
      {Shape::Feathered, config::PixelColorMode::Cmyk, 0xcd0bc91e6c26e7f3u},
      {Shape::Feathered, config::PixelColorMode::Simple, 0x4b50c7b66745f5e5u},
      {Shape::Inverse, config::PixelColorMode::Cmyk, 0xd059b4ea4ac9994au},
      {Shape::Inverse, config::PixelColorMode::Simple, 0x1d6b1d041e14393eu},
      {Shape::PastTheCorner, config::PixelColorMode::Cmyk, 0x1c0bdaedc8611af4u},
      {Shape::PastTheCorner, config::PixelColorMode::Simple, 0xd36cf0ac5cc83c02u},
  };
  struct Dots {
    float size, density;
  };
  // The hash runs through these in order, so adding, removing or moving an entry changes all the
  // expected hashes even when the painting is the same.
  constexpr Dots kDots[] = {{4, 1}, {9, 2.5f}, {16, 0.6f}, {0.5f, 4}, {2, 1}};
  // On every instruction set: the one-ink dots are laid a vector of pixels at a time.
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    // Held for the whole loop body, so all cases run on one instruction set before the next takes
    // its turn. The expected hashes are shared, so the sets must agree to the last bit.
    canvas::test::ForcedTarget forced(target);
    for (const Case& c : cases) {
      std::uint64_t hash = kHashStart;
      std::int32_t width = 0, height = 0;
      int drawn = 0;
      for (auto sampling : {config::PixelSamplingMode::Quick, config::PixelSamplingMode::Accurate}) {
        for (const Dots& dots : kDots) {
          auto config = pixel_config(PixelCensorEffectType::Halftone, dots.size);
          config.density = dots.density;
          config.color_mode = c.mode;
          // The count runs on across the two samplings. There are five entries in kDots, an odd
          // number, so an entry that gets the first colours with quick sampling gets the second
          // with accurate sampling, and both sets meet every size.
          config.sampling_mode = sampling;
          // Two sets of fixed colours: a clear background with black ink, a translucent one with translucent ink.
          const bool second = (drawn++ % 2) == 1;
          config.bg_color = config::Color(second ? 0x80305070 : 0x00FFFFFF);
          config.color = config::Color(second ? 0xC0C02020 : 0xFF000000);
          // The frame is made anew for each painting, since painting changes the surface and a
          // feathered step leaves its blur on the paint. The corner rectangle goes 14 pixels past
          // the right edge and 18 past the bottom.
          Frame f(image, c.shape == Shape::PastTheCorner ? canvas::Rect{70, 50, 110, 90} : canvas::Rect{6, 8, 40, 38});
          if (c.shape == Shape::Areas || c.shape == Shape::Feathered) {
            // Adding to the outline does not move the bounds, so they are widened by hand: the
            // circle spans 48 to 84 across and 28 to 64 down, which with the rectangle gives (6,
            // 8) to (84, 64).
            f.outline.add_circle(66, 46, 18);
            f.bounds = {6, 8, 84, 64};
          }
          const EffectStep step = c.shape == Shape::Inverse     ? f.step(kInverse)
                                  : c.shape == Shape::Feathered ? f.step(kRegular, 3)
                                                                : f.step();
          ASSERT_TRUE(paint_pixel_step(config, step));
          // Each frame's hash starts from the one before, so one number stands for all ten
          // paintings of a case and can't tell which of them changed.
          hash = pixel_hash(pixels_of(f.surface), hash);
          width = f.surface.width();
          height = f.surface.height();
        }
      }
      EXPECT_EQ(hash, c.hash) << hwy::TargetName(target) << ", shape " << static_cast<int>(c.shape) << ", colour mode "
                              << static_cast<int>(c.mode) << ": the frames hash to " << hash_text(hash, width, height)
                              << " each";
    }
  }
}

// An outline reaching far past the frame paints what one just past its edges paints; one with a point
// that is not a number still draws.
TEST(HalftoneTest, AnOutlineFarPastTheFrameShowsWhatTheFrameShows) {
  const canvas::Image image = coordinate_image(24, 20);
  for (auto mode : {config::PixelColorMode::Cmyk, config::PixelColorMode::Simple}) {
    auto config = pixel_config(PixelCensorEffectType::Halftone, 5);
    config.color_mode = mode;
    // The constructor takes the bounds from the area, so both frames get the frame's own rectangle
    // afterwards. That leaves the outline as the one difference between them.
    Frame near_edges(image, {-3, 2, 27, 18});
    near_edges.bounds = {0, 0, 24, 20};
    ASSERT_TRUE(paint_pixel_step(config, near_edges.step()));
    Frame far(image, {-1e30f, 2, 1e30f, 18});
    far.bounds = {0, 0, 24, 20};
    ASSERT_TRUE(paint_pixel_step(config, far.step()));
    EXPECT_PRED_FORMAT3(same_pixels, pixels_of(far.surface), pixels_of(near_edges.surface), far.surface.width())
        << static_cast<int>(mode);
    // Two frames left unpainted would also be equal, so this checks that a pixel in the middle has
    // changed from the image's 96, 80, 0.
    EXPECT_NE(far.at(12, 10), (Rgba{96, 80, 0, 255})) << "dots drawn";
    Frame nan(image, {0, 0, 24, 20});
    // The broken triangle joins a valid rectangle in the same outline. Only success is asked for,
    // not particular pixels.
    nan.outline.move_to(4, 4).line_to(std::numeric_limits<float>::quiet_NaN(), 9).line_to(4, 9).close();
    ASSERT_TRUE(paint_pixel_step(config, nan.step()));
  }
}

TEST(HalftoneTest, AnEmptyFrameIsAnError) {
  Frame f(test::flat_image(8, 8, 0xFF000000), {0, 0, 8, 8});
  canvas::Paint paint;
  // The canvas is a valid one and just the image is empty, so the error comes from reading the
  // image. It is returned to the caller as a value with a message.
  auto result = paint_halftone(pixel_config(PixelCensorEffectType::Halftone, 4), f.surface.canvas(), canvas::Image(),
                               paint, nullptr, {0, 0, 8, 8}, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to read pixels from image");
}

}  // namespace
}  // namespace tessaly::censoring
