// Blur and noise censors, probed on small frames.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "censoring/blur_noise.hpp"
#include "core/rng.hpp"
#include "painter_fixture.hpp"
#include "support/pixels.hpp"

namespace tessaly::censoring {
namespace {

using tessaly::testing::pixels_of;
using tessaly::testing::same_pixels;

using config::BlurCensorEffectConfig;
using config::BlurCensorEffectType;
using config::CensorSelectionMode;
using test::Frame;
using test::Rgba;

constexpr auto kRegular = CensorSelectionMode::Regular;
constexpr auto kInverse = CensorSelectionMode::Inverse;

TEST(BlurSigmaTest, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float sigma, scale, expected;
  } cases[] = {
      {"zero gives 1", 0, 1, 1},
      {"negative gives 1", -5, 1, 1},
      {"scaled", 3, 1, 3},
      {"a frame of mean side 2048 doubles it", 3, 2, 6},
      {"not a number is passed over", nan, 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(effective_blur_sigma(c.sigma, c.scale), c.expected) << c.name;
  // The diffusion scatters no less than two pixels: within one, most of a picture stays as it was.
  const Case diffusion[] = {
      {"zero gives 2", 0, 1, 2},
      {"below 2 gives 2", 1, 1.5f, 2},
      {"scaled", 3, 1, 3},
      {"scaled up", 3, 2, 6},
      {"not a number is passed over", nan, 1, 2},
  };
  for (const Case& c : diffusion) EXPECT_EQ(effective_diffusion_sigma(c.sigma, c.scale), c.expected) << c.name;
}

// Inside the bounds (8..24) grey with a white last column; red outside.
canvas::Image wrap_image() {
  return test::image_of(32, 8, [](int x, int) {
    if (x < 8 || x >= 24) return 0xFFFF0000u;
    return x == 23 ? 0xFFFFFFFFu : 0xFF808080u;
  });
}

TEST(GaussianBlurTest, RepeatWrapsInsideTheDrawnBounds) {
  Frame f(wrap_image(), {8, 0, 24, 8});
  ASSERT_TRUE(paint_blur_step({BlurCensorEffectType::Gaussian, 1, false}, f.step()));
  // The first column takes white from the last one (wrapped), and nothing of the red beyond the bounds.
  const Rgba first = f.at(8, 4);
  EXPECT_EQ(first.r, first.g);
  EXPECT_EQ(first.g, first.b);
  EXPECT_GT(first.g, 0x80 + 4);
  EXPECT_EQ(f.at(7, 4), (Rgba{255, 0, 0, 255})) << "outside the area";
  // The middle, far from the white column, stays grey.
  EXPECT_TRUE(near(f.at(14, 4), {0x80, 0x80, 0x80, 255}, 1));
}

TEST(GaussianBlurTest, FeatheredThroughALayerUnfeatheredClipped) {
  // The canvas holds black (an earlier censor); the frame read is blue.
  auto make = [] {
    Frame f(test::flat_image(24, 24, 0xFF0000FF), {6, 6, 18, 18});
    f.surface.canvas().clear(canvas::Color4f::black());
    f.bounds = {2, 2, 22, 22};  // the areas' bounds hold the outer feathering
    return f;
  };
  Frame hard = make();
  ASSERT_TRUE(paint_blur_step({BlurCensorEffectType::Gaussian, 2, false}, hard.step(kRegular, 0)));
  EXPECT_EQ(hard.at(6, 12), (Rgba{0, 0, 255, 255}));
  EXPECT_EQ(hard.at(5, 12), (Rgba{0, 0, 0, 255}));

  Frame soft = make();
  ASSERT_TRUE(paint_blur_step({BlurCensorEffectType::Gaussian, 2, false}, soft.step(kRegular, 2)));
  EXPECT_TRUE(near(soft.at(12, 12), {0, 0, 255, 255}, 2));
  const Rgba outside = soft.at(5, 12);
  EXPECT_GT(outside.b, 10) << "the feathered edge reaches past the outline";
  EXPECT_LT(outside.b, 200);
  EXPECT_EQ(soft.at(0, 12), (Rgba{0, 0, 0, 255}));
}

TEST(BlurGrayscaleTest, GaussianKeepsAlphaDiffusionMakesItOpaque) {
  struct Case {
    const char* name;
    BlurCensorEffectType type;
    int alpha;
  } cases[] = {{"gaussian", BlurCensorEffectType::Gaussian, 128}, {"diffusion", BlurCensorEffectType::Diffusion, 255}};
  for (const Case& c : cases) {
    Frame f(test::flat_image(16, 16, 0x80FF0000), {0, 0, 16, 16});
    f.surface.canvas().clear(canvas::Color4f::transparent());
    ASSERT_TRUE(paint_blur_step({c.type, 1, true}, f.step(kInverse))) << c.name;
    const Rgba p = f.at(8, 8);
    EXPECT_EQ(p.a, c.alpha) << c.name;
    EXPECT_EQ(p.r, p.g) << c.name;
    EXPECT_EQ(p.g, p.b) << c.name;
    EXPECT_GT(p.r, 0) << c.name;
  }
}

TEST(BlurBadInputTest, HugeOrInfiniteSigmaNeverFails) {
  const float inf = std::numeric_limits<float>::infinity();
  for (CensorSelectionMode mode : {kRegular, kInverse}) {
    for (BlurCensorEffectType type : {BlurCensorEffectType::Gaussian, BlurCensorEffectType::Diffusion}) {
      Frame f(wrap_image(), {8, 0, 24, 8});
      ASSERT_TRUE(paint_blur_step({type, 1e30f, false}, f.step(mode)));
    }
    // An infinite gaussian sigma blurs as the largest finite one does: the area never stays as it was.
    Frame g(wrap_image(), {8, 0, 24, 8});
    const auto before = pixels_of(g.surface);
    ASSERT_TRUE(paint_blur_step({BlurCensorEffectType::Gaussian, inf, false}, g.step(mode)));
    EXPECT_NE(pixels_of(g.surface), before);
    Frame largest(wrap_image(), {8, 0, 24, 8});
    ASSERT_TRUE(paint_blur_step({BlurCensorEffectType::Gaussian, std::numeric_limits<float>::max(), false},
                                largest.step(mode)));
    EXPECT_PRED_FORMAT3(same_pixels, pixels_of(g.surface), pixels_of(largest.surface), g.surface.width());
  }
}

TEST(DiffusionBlurTest, AStillFrameGivesTheSamePictureEveryTime) {
  auto image =
      test::image_of(16, 16, [](int x, int y) { return 0xFF000000u | static_cast<unsigned>(x * 16) << 16 | y * 16u; });
  Frame a(image, {2, 2, 14, 14});
  Frame b(image, {2, 2, 14, 14});
  ASSERT_TRUE(paint_blur_step({BlurCensorEffectType::Diffusion, 3, false}, a.step()));
  ASSERT_TRUE(paint_blur_step({BlurCensorEffectType::Diffusion, 3, false}, b.step()));
  EXPECT_PRED_FORMAT3(same_pixels, pixels_of(a.surface), pixels_of(b.surface), a.surface.width());
  EXPECT_NE(pixels_of(a.surface), std::vector<canvas::Pixel>(image.pixels().begin(), image.pixels().end()));
}

TEST(NoiseTest, ANewSeedEveryCallTheSameSeedTheSameNoise) {
  auto image = test::image_of(16, 16, [](int x, int y) { return 0xFF204060u + static_cast<unsigned>(x * 8 + y); });
  auto noise = [&](core::Rng& rng, CensorSelectionMode mode) {
    Frame f(image, {4, 4, 12, 12});
    EXPECT_TRUE(paint_noise_step({0.5f, false}, f.step(mode), rng));
    return pixels_of(f.surface);
  };
  core::ScriptedRng rng({0x12345600u, 0x9ABCDE00u, 0x12345600u});
  const auto first = noise(rng, kRegular);
  const auto second = noise(rng, kRegular);
  const auto third = noise(rng, kRegular);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, third);
  // Regular stays inside the area; Inverse covers the frame.
  EXPECT_EQ(first[0], image.pixels()[0]);
  core::ScriptedRng inverse_rng({0x12345600u});
  EXPECT_NE(noise(inverse_rng, kInverse)[0], image.pixels()[0]);
}

// Blocks without blue or without red (pure reds, greens, yellows, blues) are noised like any other: the
// division by their blue or red gives no spread, and they take the amount alone.
TEST(NoiseTest, BlocksWithoutBlueOrRedAreNoisedToo) {
  for (const std::uint32_t colour : {0xFFFF0000u, 0xFF00C000u, 0xFFFFFF00u, 0xFF0000FFu}) {
    const canvas::Image image = test::flat_image(16, 16, colour);
    Frame f(image, {0, 0, 16, 16});
    core::ScriptedRng rng({0x12345600u});
    ASSERT_TRUE(paint_noise_step({0.8f, false}, f.step(), rng));
    int kept = 0;
    for (const canvas::Pixel p : pixels_of(f.surface)) kept += p == image.pixels()[0] ? 1 : 0;
    EXPECT_LT(kept, 64) << std::hex << colour << ": " << std::dec << kept << " of 256 pixels kept";
  }
}

}  // namespace
}  // namespace tessaly::censoring
