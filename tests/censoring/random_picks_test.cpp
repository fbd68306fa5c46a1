// Random censor picks and the random operations behind them.

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "censoring/random_picks.hpp"
#include "core/panic.hpp"

namespace tessaly::censoring {
namespace {

using namespace config;
using core::ScriptedRng;
using core::SeededRng;

// The 32-bit draw whose uniform value (top 24 bits × 2^-24) is `u`.
std::uint32_t draw_for(double u) { return static_cast<std::uint32_t>(u * 16777216.0) << 8; }

// Two weights of this size add up to more than a float can hold: a total kept as a float would be
// infinite and the shares lost.
constexpr float kFloatMax = std::numeric_limits<float>::max();

// The draw is scaled to the sum of the weights, and the first entry whose running sum is above it
// wins. With {1, 3} the sums are 1 and 4: 0.24 gives 0.96 and picks entry 0, while 0.25 gives
// exactly 1 and already belongs to entry 1. In the last row the sum is 1e39, past the float range,
// and 0.95 of it falls in the tenth share.
TEST(PickWeightedIndexTest, Table) {
  struct Case {
    std::vector<float> weights;
    double u;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {{1, 3}, 0.0, 0},
      {{1, 3}, 0.24, 0},
      {{1, 3}, 0.25, 1},
      {{1, 3}, 0.99, 1},
      // An entry of weight 0 is never chosen, even when the draw lands exactly on its running sum.
      {{0, 2}, 0.0, 1},
      {{1, 0, 1}, 0.5, 2},
      {{2, 0}, 0.999, 0},
      // Weights whose sum is beyond the largest float still have their shares of it.
      {{kFloatMax, kFloatMax}, 0.25, 0},
      {{kFloatMax, kFloatMax}, 0.75, 1},
      {std::vector<float>(10, 1e38F), 0.95, 9},
  };
  for (const Case& c : cases) {
    // Each case gets a generator holding its one draw, so the cases can't affect one another.
    ScriptedRng rng({draw_for(c.u)});
    EXPECT_EQ(pick_weighted_index(rng, c.weights), c.expected) << "u = " << c.u;
  }
  // Nothing to choose from: no draw is needed, and the answer is none.
  for (const std::vector<float>& none : {std::vector<float>{}, std::vector<float>{0, 0}, std::vector<float>{1, -1},
                                         std::vector<float>{std::nanf(""), 1}}) {
    // A negative or not-a-number weight leaves the whole list without a pick, even though the
    // other weight there is 1.
    ScriptedRng rng({draw_for(0.5)});
    EXPECT_FALSE(pick_weighted_index(rng, none));
  }
}

// A share of 0.25 over 20000 draws has a standard deviation of about 0.003, so the tolerance of
// 0.015 is nearly five of them. The seed is fixed, so the outcome repeats from run to run.
TEST(PickWeightedIndexTest, FollowsTheWeights) {
  SeededRng rng(7);
  const std::vector<float> weights = {1, 0, 3};
  int counts[3] = {};
  // The result may be dereferenced unchecked because these weights always leave something to pick.
  // Entry 2 needs no check of its own, as it gets what the other two leave.
  for (int i = 0; i < 20000; ++i) ++counts[*pick_weighted_index(rng, weights)];
  EXPECT_NEAR(counts[0] / 20000.0, 0.25, 0.015);
  EXPECT_EQ(counts[1], 0);
}

// Compares the mean, the variance and the share within one standard deviation with those of the
// normal distribution. The far tail is counted apart, since a generator that never got there would
// hardly move the other three.
TEST(StandardNormalTest, HasTheNormalShapeAndReachesTheTail) {
  SeededRng rng(11);
  constexpr int n = 200000;
  double sum = 0, sq = 0;
  int within_one = 0, tail = 0;
  for (int i = 0; i < n; ++i) {
    const double z = standard_normal(rng);
    sum += z;
    sq += z * z;
    within_one += std::fabs(z) <= 1.0;
    tail += std::fabs(z) > 3.654152885361009;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sq / n, 1.0, 0.015);
  EXPECT_NEAR(within_one / static_cast<double>(n), 0.6827, 0.005);
  // 2.6 in 10 000 lie beyond the tail's start.
  EXPECT_GT(tail, 20);
  // About 52 of the 200000 draws are expected beyond the limit, so 20 to 100 leaves ample room on
  // both sides.
  EXPECT_LT(tail, 100);
}

TEST(ValueInRangeTest, ClampsAndPilesUpOnABoundMean) {
  SeededRng rng(3);
  int at_zero = 0;
  for (int i = 0; i < 10000; ++i) {
    // The mean sits on the lower bound, so the lower half of the bell curve falls outside and is
    // clamped to exactly 0. This is why the comparison with 0 can be exact.
    const float v = value_in_range(rng, 0, 25, 0);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 25);
    at_zero += v == 0;
  }
  EXPECT_NEAR(at_zero / 10000.0, 0.5, 0.03) << "every draw with z <= 0 gives exactly the bound";
  double sum = 0, sq = 0;
  for (int i = 0; i < 10000; ++i) {
    // The standard deviation is a sixth of the range, 0.5 / 6 = 0.083, so with the mean in the
    // middle each bound is three deviations away and clamping barely touches the spread.
    const float v = value_in_range(rng, 1.0f, 1.5f, 1.25f);
    ASSERT_GE(v, 1.0f);
    ASSERT_LE(v, 1.5f);
    sum += v;
    sq += (v - 1.25) * (v - 1.25);
  }
  EXPECT_NEAR(sum / 10000, 1.25, 0.005);
  EXPECT_NEAR(std::sqrt(sq / 10000), 0.5 / 6, 0.005);
}

TEST(ValueInRangeTest, ABadRangeIsAProgrammingError) {
  SeededRng rng(1);
  // A low end above the high end and an infinite end both panic. Callers must pass finite, ordered
  // bounds, as no value is made up for them.
  EXPECT_THROW(value_in_range(rng, 2, 1, 1.5f), Panic);
  EXPECT_THROW(value_in_range(rng, 0, std::numeric_limits<float>::infinity(), 1), Panic);
}

TEST(RandomOperationsTest, ColourFillShapeAndChance) {
  // Each channel takes the low byte of its own draw in the order red, green, blue: 0x78, 0xAB,
  // 0xCD. The alpha is fixed at 255 and uses no draw.
  ScriptedRng colors({0x12345678, 0x000000AB, 0xFFFFFFCD});
  EXPECT_EQ(random_opaque_color(colors), Color(0xFF78ABCD));

  // The first draw decides between a solid and an automatic fill, and the next three make the
  // colour, so the script needs four numbers.
  ScriptedRng solid({0x80000000, 1, 2, 3});
  EXPECT_EQ(random_fill(solid), SolidOrAutomaticColor(Color(0xFF010203)));
  SeededRng rng(5);
  for (int i = 0; i < 200; ++i) {
    const auto fill = random_fill(rng);
    if (const auto* a = std::get_if<AutomaticColor>(&fill)) {
      ASSERT_GE(a->alpha, 0.8f);
      ASSERT_LE(a->alpha, 1.0f);
    }
  }

  // Low byte mod 5 over Rectangle, Circle, Ellipse, Rectangle, Line.
  const std::pair<std::uint32_t, CensorAreaShape> shapes[] = {
      {0x100, CensorAreaShape::Rectangle}, {1, CensorAreaShape::Circle}, {2, CensorAreaShape::Ellipse},
      {3, CensorAreaShape::Rectangle},     {4, CensorAreaShape::Line},   {0xFF, CensorAreaShape::Rectangle}};
  // The draw 0x100 shows that only the low byte counts: it is 0 and gives Rectangle, while 256 mod
  // 5 = 1 would give Circle. Rectangle is in the list twice and so has two chances in five.
  for (const auto& [draw, shape] : shapes) {
    ScriptedRng r({draw});
    EXPECT_EQ(random_area_shape(r), shape) << draw;
  }

  // The event happens when the uniform value is below the probability, so these two draws lie just
  // on either side of 0.2.
  ScriptedRng coin({draw_for(0.19), draw_for(0.21)});
  EXPECT_TRUE(chance(coin, 0.2f));
  EXPECT_FALSE(chance(coin, 0.2f));
}

// An empty table and one with nothing but zeros mean the same thing, and neither mode may fall
// back on a kind of its own choosing.
TEST(ResolveRandomCensorPickTest, NoWeightsGiveNoPickInBothModes) {
  for (RandomCensorMode mode : {RandomCensorMode::Random, RandomCensorMode::SuperRandom}) {
    SeededRng rng(9);
    RandomCensorConfig config{mode, {}};
    EXPECT_TRUE(std::holds_alternative<NoRandomPick>(resolve_random_censor_pick(rng, config)));
    config.censor_weights = {{WeightedCensorKind::Bar, 0.0f}, {WeightedCensorKind::Blur, 0.0f}};
    EXPECT_TRUE(std::holds_alternative<NoRandomPick>(resolve_random_censor_pick(rng, config)));
  }
}

// The two modes differ in what they return: Random names a kind only, while SuperRandom also
// generates a configuration for it, which has to hold the type that belongs to the kind.
TEST(ResolveRandomCensorPickTest, ASingleWeightAlwaysGivesItsKind) {
  SeededRng rng(10);
  const RandomCensorConfig random{RandomCensorMode::Random, {{WeightedCensorKind::Bar, 1.0f}}};
  for (int i = 0; i < 20; ++i) {
    const RandomCensorPick pick = resolve_random_censor_pick(rng, random);
    ASSERT_TRUE(std::holds_alternative<KindOnlyPick>(pick));
    EXPECT_EQ(std::get<KindOnlyPick>(pick).kind, WeightedCensorKind::Bar);
  }
  const RandomCensorConfig super{RandomCensorMode::SuperRandom, {{WeightedCensorKind::Bar, 1.0f}}};
  for (int i = 0; i < 20; ++i) {
    const RandomCensorPick pick = resolve_random_censor_pick(rng, super);
    ASSERT_TRUE(std::holds_alternative<GeneratedPick>(pick));
    const auto& generated = std::get<GeneratedPick>(pick);
    EXPECT_EQ(generated.kind, WeightedCensorKind::Bar);
    const auto& bar = std::get<BarCensorConfig>(generated.config);
    EXPECT_GE(bar.effect.opacity, 0.9f);
    EXPECT_LE(bar.effect.opacity, 1.0f);
  }
}

TEST(GeneratorsTest, FullAreaKindsCarryTheCommonParts) {
  SeededRng rng(21);
  for (int i = 0; i < 300; ++i) {
    for (WeightedCensorKind kind :
         {WeightedCensorKind::Bar, WeightedCensorKind::Pixel, WeightedCensorKind::Blur, WeightedCensorKind::Noise,
          WeightedCensorKind::Triangle, WeightedCensorKind::Sobel}) {
      std::visit(
          [&](const auto& c) {
            // The visitor is compiled for every configuration type, including those without a
            // stroke, so the field is tested for at compile time. A kind that yields such a type
            // lands in the failing branch.
            if constexpr (requires { c.stroke; }) {
              // The stroke and shadow must be known to be present before the lines below read
              // through them. They are there with a size of 0.
              ASSERT_TRUE(c.stroke && c.shadow);
              EXPECT_EQ(c.stroke->size, 0.0f);
              EXPECT_EQ(c.shadow->size, 0.0f);
              EXPECT_EQ(c.shadow->blur, 0.0f);
              EXPECT_EQ(c.stroke->color.alpha(), 255);
              EXPECT_FALSE(c.area_joining || c.wall_of_text || c.caption);
              EXPECT_NE(c.area.shape, CensorAreaShape::Heart);
              EXPECT_GE(c.area.size, 1.0f);
              EXPECT_LE(c.area.size, 1.5f);
              EXPECT_GE(c.area.rounding, 0.0f);
              EXPECT_LE(c.area.feathering, 25.0f);
            } else {
              FAIL() << "not a full-area configuration";
            }
          },
          generate_censor_config(rng, kind));
    }
  }
}

// The sets collect what 500 rounds produce and are compared whole, so a value outside the range
// fails and so does one inside it that never turns up.
TEST(GeneratorsTest, KindSpecificRanges) {
  SeededRng rng(33);
  std::set<std::uint32_t> vertex_counts;
  std::set<std::size_t> pool_sizes;
  for (int i = 0; i < 500; ++i) {
    const auto triangle = generate_triangle_censor_config(rng);
    vertex_counts.insert(triangle.effect.vertex_count);
    const auto splatter = generate_splatter_censor_config(rng);
    pool_sizes.insert(splatter.effect.color_pool.size());
    EXPECT_LE(splatter.effect.recursions, 4u);
    EXPECT_GE(splatter.effect.centering, 1);
    EXPECT_LE(splatter.effect.centering, 12);
    EXPECT_FALSE(splatter.area_joining || splatter.wall_of_text || splatter.caption);
  }
  EXPECT_EQ(vertex_counts, (std::set<std::uint32_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(pool_sizes, (std::set<std::size_t>{1, 2, 3, 4, 5}));

  const auto glitch = generate_glitch_censor_config(rng);
  EXPECT_EQ(glitch.effect.type, GlitchCensorEffectType::Chromatic);
  EXPECT_EQ(glitch.effect.panels_amount, 0u);
  EXPECT_EQ(glitch.effect.panels_max_size, 0.0f);
  // The number of stops is asserted first because the next lines index both of them.
  ASSERT_EQ(glitch.effect.panels_color.stops.size(), 2u);
  EXPECT_EQ(glitch.effect.panels_color.stops[0].position, 0.0f);
  EXPECT_EQ(glitch.effect.panels_color.stops[1].position, 1.0f);
  EXPECT_FALSE(glitch.effect.panels_border);

  const auto box = generate_box_censor_config(rng);
  EXPECT_EQ(box.effect.font_family_name, "Noto Sans Symbols");
  EXPECT_EQ(box.effect.stroke_size, 2.0f);
  EXPECT_EQ(box.effect.font_size, 2.0f);

  const auto sticker = generate_sticker_censor_config(rng);
  // The comparison covers the order of the sources as well as their names.
  EXPECT_EQ(sticker.effect.enabled_sources, (std::vector<std::string>{"emoji smilies", "emoji hearts", "emoji hands",
                                                                      "emoji other", "emoji signs", "fruits"}));
  const auto pixel = generate_pixel_censor_config(rng);
  EXPECT_EQ(pixel.effect.channel_colors, 256);
  EXPECT_TRUE(pixel.effect.scale_with_detection);
  EXPECT_EQ(pixel.effect.grid_width, 0.0f);
}

// The splatter is generated after the pixel configuration from the same two generators, so it
// matches only if both used up the same draws before it.
TEST(GeneratorsTest, SameSeedSameConfiguration) {
  SeededRng a(99), b(99);
  EXPECT_EQ(generate_pixel_censor_config(a), generate_pixel_censor_config(b));
  EXPECT_EQ(generate_splatter_censor_config(a), generate_splatter_censor_config(b));
}

}  // namespace
}  // namespace tessaly::censoring
