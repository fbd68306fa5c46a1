// Bar and sobel censors, probed on a 16 × 16 frame with one area.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "censoring/area_outlines.hpp"
#include "censoring/bar_sobel.hpp"
#include "painter_fixture.hpp"

namespace tessaly::censoring {
namespace {

using config::BarCensorEffectConfig;
using config::BarCensorEffectType;
using config::CensorSelectionMode;
using test::Frame;
using test::Rgba;

// Regular mode keeps the effect inside the area. Inverse mode covers the whole frame and leaves it
// to paint_clip_areas to bring the areas back afterwards.
constexpr auto kRegular = CensorSelectionMode::Regular;
constexpr auto kInverse = CensorSelectionMode::Inverse;
// Covers pixels 4 to 11 both ways, so in the 16 × 16 frame 8 is well inside, 4 is the first pixel
// within the edge, and 2 and 14 are outside.
constexpr canvas::Rect kArea{4, 4, 12, 12};

TEST(BarEraseAlphaTest, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float opacity;
    CensorSelectionMode mode;
    int alpha;
  } cases[] = {
      {"half, regular truncates 127.5", 0.5f, kRegular, 127},
      {"half, inverse is 255 - 127", 0.5f, kInverse, 128},
      {"opaque erase, regular", 1, kRegular, 0},
      {"opaque erase, inverse", 1, kInverse, 0},
      {"no erase, regular", 0, kRegular, 255},
      {"no erase, inverse", 0, kInverse, 255},
      {"above 1 clamps", 2, kRegular, 0},
      {"below 0 clamps", -1, kInverse, 255},
      {"infinite", inf, kRegular, 0},
      {"not a number, regular", nan, kRegular, 0},
      {"not a number, inverse", nan, kInverse, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(bar_erase_alpha(c.opacity, c.mode), c.alpha) << c.name;
}

// The frame is red; an earlier censor (not in the snapshot the bar reads) left blue inside the area.
Frame red_frame_with_earlier_censor() {
  Frame f(test::flat_image(16, 16, 0xFFFF0000), kArea);
  canvas::Paint blue;
  blue.set_argb(0xFF0000FF);
  // The blue goes onto the surface alone; f.image keeps the red picture, so a step that reads the
  // image can be told from one that blends with what is already drawn.
  f.surface.canvas().draw_rect(kArea, blue);
  return f;
}

// Alpha 128 white over the red image gives (255, 128, 128); over the earlier blue it would give
// (128, 128, 255). Colours are read premultiplied, so red erased to alpha 127 reads as 127 in both
// red and alpha.
TEST(BarTest, RegularInsideTheArea) {
  struct Case {
    const char* name;
    BarCensorEffectConfig config;
    Rgba inside;
  } cases[] = {
      {"opaque colour", {BarCensorEffectType::Paint, config::Color(0xFF00FF00), 0}, {0, 255, 0, 255}},
      // The image comes back first (not the earlier blue), then the colour at half strength.
      {"alpha 128 over an earlier censor",
       {BarCensorEffectType::Paint, config::Color(0x80FFFFFF), 0},
       {255, 128, 128, 255}},
      {"erase opacity 1", {BarCensorEffectType::Erase, {}, 1}, {0, 0, 0, 0}},
      {"erase opacity 0", {BarCensorEffectType::Erase, {}, 0}, {255, 0, 0, 255}},
      {"erase opacity 0.5 (alpha 127)", {BarCensorEffectType::Erase, {}, 0.5f}, {127, 0, 0, 127}},
  };
  for (const Case& c : cases) {
    Frame f = red_frame_with_earlier_censor();
    ASSERT_TRUE(paint_bar_step(c.config, f.step())) << c.name;
    // The tolerance of 1 allows for rounding in the blend. The pixel outside is compared exactly,
    // as the step must not touch it.
    EXPECT_TRUE(near(f.at(8, 8), c.inside, 1)) << c.name;
    EXPECT_TRUE(near(f.at(4, 4), c.inside, 1)) << c.name << ", the area's corner pixel";
    EXPECT_EQ(f.at(2, 8), (Rgba{255, 0, 0, 255})) << c.name << ", outside";
  }
}

TEST(BarTest, FeatheredTranslucentPaintBlendsTheEdgeWithTheImage) {
  Frame f = red_frame_with_earlier_censor();
  ASSERT_TRUE(paint_bar_step({BarCensorEffectType::Paint, config::Color(0x80FFFFFF), 0}, f.step(kRegular, 1.5f)));
  // Four pixels from the edge a 1.5 sigma mask still covers a little below 1.
  EXPECT_TRUE(near(f.at(8, 8), {255, 128, 128, 255}, 3));
  // At the soft edge the earlier blue shows less than it was, and red and white come in.
  const Rgba edge = f.at(4, 8);
  // The centre of pixel 4 is half a pixel inside the edge, where the mask covers a little over
  // half. Alpha has to stay 255: the soft edge mixes two opaque pictures and must not leave a
  // see-through rim.
  EXPECT_LT(edge.b, 255);
  EXPECT_GT(edge.r, 0);
  EXPECT_EQ(edge.a, 255);
}

TEST(BarTest, InverseCoversTheFrameAndTheAreasComeBack) {
  struct Case {
    const char* name;
    BarCensorEffectConfig config;
    Rgba outside;
  } cases[] = {
      {"opaque colour", {BarCensorEffectType::Paint, config::Color(0xFF00FF00), 0}, {0, 255, 0, 255}},
      {"alpha 128 over the image", {BarCensorEffectType::Paint, config::Color(0x80FFFFFF), 0}, {255, 128, 128, 255}},
      {"erase opacity 0.5 (alpha 128)", {BarCensorEffectType::Erase, {}, 0.5f}, {128, 0, 0, 128}},
  };
  const std::vector<CensorArea> areas = {{{}, kArea, kArea}};
  for (const Case& c : cases) {
    Frame f(test::flat_image(16, 16, 0xFFFF0000), kArea);
    ASSERT_TRUE(paint_bar_step(c.config, f.step(kInverse))) << c.name;
    // The step takes no notice of the area in this mode, so the middle pixel has the same colour
    // as the surroundings.
    EXPECT_TRUE(near(f.at(8, 8), c.outside, 1)) << c.name << ", before the areas are restored";
    // This has to follow the step; in the other order the effect would cover the restored areas
    // again. The restored red is exact even over a half erased frame.
    ASSERT_TRUE(paint_clip_areas(areas, {config::CensorAreaShape::Rectangle, 1, 0, 0}, std::nullopt, std::nullopt,
                                 f.image, f.surface.canvas(), f.paint, 1));
    EXPECT_EQ(f.at(8, 8), (Rgba{255, 0, 0, 255})) << c.name;
    EXPECT_TRUE(near(f.at(1, 1), c.outside, 1)) << c.name;
  }
}

TEST(BarTest, AnEmptyFrameIsAnError) {
  Frame f(test::flat_image(16, 16, 0xFFFF0000), kArea);
  const canvas::Image empty;
  EffectStep step = f.step();
  // Rebuilds the valid step with just the picture exchanged, so the error can come from nothing
  // else.
  EffectStep bad{step.canvas, empty, step.paint, kRegular, step.outline, step.bounds, 1, 0};
  auto result = paint_bar_step({BarCensorEffectType::Erase, {}, 0.5f}, bad);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to create image shader");
}

// Left half black, right half white: one vertical edge at x = 8.
canvas::Image edge_image() {
  // The step in brightness lies between columns 7 and 8, so a 3 × 3 kernel finds it at both of
  // these columns and nowhere else.
  return test::image_of(16, 16, [](int x, int) { return x < 8 ? 0xFF000000u : 0xFFFFFFFFu; });
}

// At (10, 8) the kernel sees columns 9 to 11, all white, so the gradient is 0 and the white turns
// black, or white again when inverted. At (10, 14) regular mode leaves the original white, while
// inverse mode shows the filter's black there too.
TEST(SobelTest, EdgesInsideTheAreaOrOverTheFrame) {
  struct Case {
    const char* name;
    bool inverse_colors;
    CensorSelectionMode mode;
    Rgba flat;     // away from the edge, inside the area
    Rgba outside;  // away from the edge, outside the area
  } cases[] = {
      {"regular", false, kRegular, {0, 0, 0, 255}, {255, 255, 255, 255}},
      {"inverted colours", true, kRegular, {255, 255, 255, 255}, {255, 255, 255, 255}},
      {"inverse mode", false, kInverse, {0, 0, 0, 255}, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    Frame f(edge_image(), kArea);
    ASSERT_TRUE(paint_sobel_step({c.inverse_colors}, f.step(c.mode))) << c.name;
    EXPECT_EQ(f.at(10, 8), c.flat) << c.name;
    EXPECT_EQ(f.at(10, 14), c.outside) << c.name;
    // Column 8 has black on its left and white on its right; the weights of 1, 2 and 1 add up to
    // four times 255, which is cut to 255.
    const Rgba edge = f.at(8, 8);
    EXPECT_EQ(edge.r, c.inverse_colors ? 0 : 255) << c.name << ", the edge saturates";
  }
}

}  // namespace
}  // namespace tessaly::censoring
