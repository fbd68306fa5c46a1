// Glitch censor: random ranges, band offsets, panel lists, and probes of both types.

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "censoring/glitch.hpp"
#include "core/log.hpp"
#include "core/rng.hpp"
#include "painter_fixture.hpp"
#include "support/pixels.hpp"

namespace tessaly::censoring {
namespace {

using tessaly::testing::hash_step;
using tessaly::testing::hash_text;
using tessaly::testing::kHashStart;
using tessaly::testing::pixel_hash;
using tessaly::testing::pixels_of;
using tessaly::testing::same_pixels;

using config::GlitchCensorEffectConfig;
using config::GlitchCensorEffectType;
using test::Frame;
using test::Rgba;

// Tests the glitch censor from its smallest parts up to painted frames: the random draw, the band
// offsets, the panel lists, then both painted types. Scripted random values show how many draws a
// step makes, while seeded generators make a painting repeatable. Order and number of draws are
// part of what is checked, since one draw more or less changes everything painted after it.
// Painting tests build a configuration with one of two helpers, paint it onto a fresh frame in
// most cases, and then probe pixels, compare whole frames or hash them.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 0x80000000 is half of the 32-bit range, so from 2 to 6 it gives 2 + 4 / 2 = 4. A range that is
// empty, reversed or not finite gives its low end.
TEST(RandomInRangeTest, Table) {
  struct Case {
    const char* name;
    float low, high;
    std::uint32_t value;
    float expected;
  } cases[] = {
      {"lowest value", 2, 6, 0, 2},
      {"half way", 2, 6, 0x80000000u, 4},
      {"empty", 5, 5, 0x80000000u, 5},
      {"reversed", 6, 2, 0x80000000u, 6},
      {"empty after rounding (min + 1 == min)", 16777216.0f * 2, 16777216.0f * 2 + 1, 0x80000000u, 16777216.0f * 2},
      {"infinite high", 1, kInf, 0x80000000u, 1},
      {"not a number", 1, kNan, 0x80000000u, 1},
  };
  for (const Case& c : cases) {
    // The second value is a spare. One value left over proves that a single draw was made even
    // where the range is unusable, so a degenerate setting doesn't shift the draws that follow.
    core::ScriptedRng rng({c.value, 7});
    EXPECT_EQ(random_in_range(rng, c.low, c.high), c.expected) << c.name;
    EXPECT_EQ(rng.remaining(), 1u) << c.name << ": one value drawn";
  }
  // The largest draw rounds up to 2^32 as a float, so a plain division would give exactly 1. The
  // high end has to stay out of the range.
  core::ScriptedRng top({0xFFFFFFFFu});
  const float v = random_in_range(top, 0, 1);
  EXPECT_LT(v, 1.0f);
  EXPECT_GT(v, 0.999f);
}

TEST(GlitchBandOffsetsTest, OffsetsStayWithinReachAndCoverTheLength) {
  // The second and third ranges have smin 7 above their reach of 0 and 3, so the reach must win
  // over the minimum. The last allows a thickness down to 0, where the bands must still add up to
  // the total.
  struct Range {
    float total, tmin, tmax, smin, reach;
  } ranges[] = {{100, 5, 10, 7, 30}, {100, 5, 10, 7, 0}, {100, 5, 10, 7, 3}, {40, 2, 4, 0, 1}, {10, 0, 1, 0, 0.5f}};
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    for (const Range& r : ranges) {
      core::SeededRng rng(seed);
      const auto bands = glitch_band_offsets(rng, r.total, r.tmin, r.tmax, r.smin, r.reach);
      float covered = 0;
      for (const GlitchBand& b : bands) {
        ASSERT_LE(std::fabs(b.offset), r.reach) << seed << " reach " << r.reach;
        covered += b.thickness;
      }
      // The last band may run past the total; only falling short would leave part of the length
      // without a band.
      ASSERT_GE(covered, r.total) << seed;
    }
  }
  // No number of bands can cover an infinite total, so the answer is an empty list instead of a
  // loop without end. A reach that is not a number gives none either.
  core::SeededRng rng(3);
  EXPECT_TRUE(glitch_band_offsets(rng, kInf, 1, 2, 1, 5).empty());
  EXPECT_TRUE(glitch_band_offsets(rng, 10, 1, 2, 1, kNan).empty());
}

// Sizes of 1 and no scatter are the defaults, so a test names only the settings it is about. Both
// stops are the same opaque red, which makes a panel one flat colour that a probe reads alike
// anywhere on it.
GlitchCensorEffectConfig panels(std::uint32_t amount, float split, float min_size = 1, float max_size = 1,
                                float scatter = 0) {
  GlitchCensorEffectConfig c;
  c.type = GlitchCensorEffectType::Panels;
  c.panels_amount = amount;
  c.panels_min_size = min_size;
  c.panels_max_size = max_size;
  c.panels_scatter = scatter;
  c.panels_split_chance = split;
  c.panels_color.stops = {{config::Color(0xFFFF0000), 0}, {config::Color(0xFFFF0000), 1}};
  return c;
}

// A marked area gets one panel on top of the amount, so 3 gives 4 and 0 still gives 1. A split
// panel counts as two entries, so 3 panels that all split give 6.
TEST(GlitchPanelsTest, CountsAndSplits) {
  const canvas::Rect area{10, 10, 50, 30};
  struct Case {
    const char* name;
    std::uint32_t amount;
    float split;
    bool marked;
    std::size_t panels;
  } cases[] = {
      {"3 unmarked", 3, 0, false, 3},
      {"3 marked", 3, 0, true, 4},
      {"0 unmarked", 0, 0, false, 0},
      {"0 marked: the area itself", 0, 0, true, 1},
      {"always split", 3, 1, false, 6},
      {"chance above 1 clamps to always", 3, 5, false, 6},
      {"negative chance never splits", 3, -1, false, 3},
      {"not-a-number chance never splits", 3, kNan, false, 3},
  };
  for (const Case& c : cases) {
    core::SeededRng rng(9);
    const auto list = glitch_panels(panels(c.amount, c.split), area, c.marked, 1, rng);
    EXPECT_EQ(list.size(), c.panels) << c.name;
    // A split half covers only part of the area, so the check for the full area applies only when
    // the first entry is a whole panel.
    if (!list.empty() && !list[0].split_half) {
      EXPECT_EQ(list[0].rect, area) << c.name << ": the first covers the area";
    }
  }
}

// The scripted values fix every draw by position. With a chance of 1 the first value must already
// be the orientation; a draw for the chance would take its place and push all later values along
// by one.
TEST(GlitchPanelsTest, SplitHalvesLeftOrTopFirstAndChanceOneDrawsNoValue) {
  const canvas::Rect area{0, 0, 100, 100};
  struct Case {
    const char* name;
    std::uint32_t orientation;
    canvas::Rect first, second;
  } cases[] = {
      {"left and right", 0x80000000u, {0, 0, 50, 100}, {50, 0, 100, 100}},
      {"top and bottom", 0, {0, 0, 100, 50}, {0, 50, 100, 100}},
  };
  for (const Case& c : cases) {
    // Orientation, four values per half (all lowest: no offset, scale 1), four carried values.
    std::vector<std::uint32_t> values(13, 0);
    // The upper half of the range cuts the area into left and right, the lower half into top and
    // bottom.
    values[0] = c.orientation;
    core::ScriptedRng rng(values);
    const auto list = glitch_panels(panels(1, 1), area, false, 1, rng);
    ASSERT_EQ(list.size(), 2u) << c.name;
    EXPECT_EQ(list[0].rect, c.first) << c.name;
    EXPECT_EQ(list[1].rect, c.second) << c.name;
    // One orientation, two halves of four values and four carried ones make 13, and all of them
    // must be used up.
    EXPECT_EQ(rng.remaining(), 0u) << c.name;
  }
}

// The list is cut to the bound; the painting says so once per amount in the paint state's record of
// warnings, every time without one.
TEST(GlitchPanelsTest, HugeAmountsAreBoundedWithOneWarningPerAmount) {
  // Captured messages are kept for the whole test, so the counts checked below are running totals:
  // 1, then 2, then 3.
  core::log::ScopedCapture capture(core::log::Level::Warn);
  core::SeededRng rng(1);
  const canvas::Rect area{0, 0, 10, 10};
  EXPECT_EQ(glitch_panels(panels(4'000'000'000u, 0), area, false, 1, rng).size(), kMaxGlitchPanels);
  // The extra panel of a marked area falls under the bound too; it is not added on top of it.
  EXPECT_EQ(glitch_panels(panels(4'000'000'000u, 0), area, true, 1, rng).size(), kMaxGlitchPanels);
  EXPECT_TRUE(capture.messages().empty()) << "the list alone warns of nothing";

  const DetectionGroup group{{Detection{}}, {8, 8, 24, 24}};
  // Counts only the messages about the amount, so another warning from the painting can't upset
  // the totals.
  const auto amount_warnings = [&] {
    const auto messages = capture.messages();
    return std::count_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.find("panels amount") != std::string::npos; });
  };
  // Each call paints a new frame, so the record passed in is the only thing that can remember an
  // earlier warning.
  const auto paint = [&](std::uint32_t amount, PainterWarnings* warned) {
    Frame f(test::flat_image(32, 32, 0xFF00FF00), {});
    ASSERT_TRUE(paint_glitch(panels(amount, 0), 1, {group}, config::CensorSelectionMode::Regular, f.surface.canvas(),
                             f.image, f.paint, rng, warned));
  };
  PainterWarnings warned;
  paint(4'000'000'000u, &warned);
  paint(4'000'000'000u, &warned);
  EXPECT_EQ(amount_warnings(), 1) << "one amount, one warning";
  paint(3'000'000'000u, &warned);
  EXPECT_EQ(amount_warnings(), 2) << "another amount warns again";
  // This amount has already been warned about, but without a record there is nothing to look it up
  // in, so it warns once more.
  paint(3'000'000'000u, nullptr);
  EXPECT_EQ(amount_warnings(), 3) << "no record: every time";
}

// 1e30 is huge but finite, so panels are still made and must paint without an error. An infinite
// or not-a-number setting gives an empty list, and painting that also succeeds.
TEST(GlitchPanelsTest, UnboundedSizesDrawWithoutFailing) {
  struct Case {
    const char* name;
    float min_size, max_size, scatter;
    bool drawable;  // finite: panels are made (however far they reach); not finite: none
  } cases[] = {
      {"sizes 1e30", 1e30f, 1e30f, 0, true},   {"scatter 1e30", 1, 1, 1e30f, true},
      {"infinite size", kInf, 1, 0, false},    {"not-a-number min", kNan, 1, 0, false},
      {"infinite scatter", 1, 1, kInf, false},
  };
  const DetectionGroup group{{Detection{}}, {8, 8, 24, 24}};
  for (const Case& c : cases) {
    // The list and the painting each get their own generator from seed 4, so making the list first
    // doesn't change the values the painting draws.
    core::SeededRng list_rng(4);
    const auto config = panels(3, 0.5f, c.min_size, c.max_size, c.scatter);
    EXPECT_EQ(glitch_panels(config, group.box, false, 1, list_rng).empty(), !c.drawable) << c.name;
    Frame f(test::flat_image(32, 32, 0xFF00FF00), {});
    core::SeededRng rng(4);
    ASSERT_TRUE(paint_glitch(config, 1, {group}, config::CensorSelectionMode::Regular, f.surface.canvas(), f.image,
                             f.paint, rng))
        << c.name;
    // Only the cases without panels have a known pixel: the centre of the area keeps the frame's
    // green.
    if (!c.drawable) {
      EXPECT_EQ(f.at(16, 16), (Rgba{0, 255, 0, 255})) << c.name;
    }
  }
}

TEST(GlitchPanelsTest, PanelProbesAndErrorContexts) {
  Frame f(test::flat_image(32, 32, 0xFF00FF00), {});
  core::SeededRng rng(2);
  Detection marked;
  marked.marked = true;
  const DetectionGroup group{{marked}, {8, 8, 24, 24}};
  // The amount is 0, so the one panel comes from the mark and is the area itself.
  ASSERT_TRUE(paint_glitch(panels(0, 0), 1, {group}, config::CensorSelectionMode::Regular, f.surface.canvas(), f.image,
                           f.paint, rng));
  EXPECT_EQ(f.at(8, 8), (Rgba{255, 0, 0, 255}));
  // The area's far edge at 24 is exclusive: pixel 23 is the last one painted, just as 8 is the
  // first and 7 stays green.
  EXPECT_EQ(f.at(23, 23), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(f.at(7, 8), (Rgba{0, 255, 0, 255}));

  // A gradient can't be made without stops, so the first panel fails. Only the errors are read
  // from here on, so it doesn't matter that the frame already holds red.
  auto no_stops = panels(1, 0);
  no_stops.panels_color.stops.clear();
  auto whole = paint_glitch(no_stops, 1, {group}, config::CensorSelectionMode::Regular, f.surface.canvas(), f.image,
                            f.paint, rng);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "While drawing multiple panels");
  EXPECT_EQ(whole.error().source()->display_text(), "While creating fill gradient");

  // Splitting puts two more contexts between the outer message and the cause, so the chain tells
  // which path failed. For a whole panel the gradient error sits directly under the outer message.
  no_stops.panels_split_chance = 1;
  auto split = paint_glitch(no_stops, 1, {group}, config::CensorSelectionMode::Regular, f.surface.canvas(), f.image,
                            f.paint, rng);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(), "While drawing multiple panels");
  EXPECT_EQ(split.error().source()->display_text(), "While drawing split panels");
  EXPECT_EQ(split.error().source()->source()->display_text(), "While drawing panel");
}

// The panels' exact pixels, as a hash of the painted frame per configuration over a few seeds, with the
// next random value after painting (the draws stay in order): any change to what the panels paint shows
// here. Areas: one marked, one hanging past the frame's right edge, one over the top edge.
TEST(GlitchPanelsTest, PaintsTheSamePixelsAsBefore) {
  // The highest values, 159 * 3 / 2 = 238 for red and 119 * 2 = 238 for green, fit in a byte, so
  // no channel spills into the next.
  const canvas::Image image = test::image_of(160, 120, [](int x, int y) {
    return 0xFF000000u | static_cast<std::uint32_t>(x * 3 / 2) << 16 | static_cast<std::uint32_t>(y * 2) << 8 | 0x40u;
  });
  Detection marked;
  marked.marked = true;
  const std::vector<DetectionGroup> groups = {
      {{marked}, {20, 30, 70, 90}}, {{Detection{}}, {120, 50, 175, 100}}, {{Detection{}}, {60, -10, 100, 25}}};
  // The three configurations differ in stop opacity, borders, split chance, size range and
  // scatter, so a changed hash in only one of them narrows down which part of the painting moved.
  auto translucent = panels(5, 0.3f, 0.8f, 1.2f, 0.2f);
  translucent.panels_border = true;
  translucent.panels_color.stops = {{config::Color(0xFF2040FF), 0}, {config::Color(0x8020FF40), 1}};
  auto split = panels(3, 1, 0.5f, 2.5f, 0.6f);
  split.panels_border = true;
  split.panels_color.stops = {
      {config::Color(0xC0FF0000), 0}, {config::Color(0x4000FF00), 0.4f}, {config::Color(0xFF0000FF), 0.9f}};
  auto plain = panels(4, 0, 1, 1.5f, 0.1f);
  plain.panels_color.stops = {{config::Color(0xFFFFFF00), 0}, {config::Color(0xFF000000), 1}};
  struct Case {
    const char* name;
    GlitchCensorEffectConfig config;
    std::uint64_t hash;
  } cases[] = {
      {"translucent stops with borders", translucent, 0xc3c04b173994115du},
      {"always split, three stops", split, 0x52dd71120bf009e7u},
      {"never split, no border", plain, 0xfd308e09299f1e3eu},
  };
  for (const Case& c : cases) {
    // One hash runs through all four seeds, each frame continuing from the one before, so the
    // order of the seeds is part of the expected value.
    std::uint64_t hash = kHashStart;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      Frame f(image, {});
      core::SeededRng rng(seed);
      ASSERT_TRUE(paint_glitch(c.config, 1.2f, groups, config::CensorSelectionMode::Regular, f.surface.canvas(),
                               f.image, f.paint, rng))
          << c.name;
      // Adding the next random value catches a change in the number of draws even where the pixels
      // come out the same.
      hash = hash_step(pixel_hash(pixels_of(f.surface), hash), rng.next_u32());
    }
    EXPECT_EQ(hash, c.hash) << c.name << ": four frames hash to " << hash_text(hash, image.width(), image.height());
  }
}

// Panels over panels, many reaching past the frame: the frame painted at once (which leaves out what an
// opaque panel hides) has the pixels of every panel drawn in turn.
TEST(GlitchPanelsTest, PanelsHiddenByLaterOnesLeaveThePixelsOfDrawingThemAll) {
  const canvas::Image image = test::image_of(64, 48, [](int x, int y) {
    return 0xFF000000u | static_cast<std::uint32_t>(x * 4) << 16 | static_cast<std::uint32_t>(y * 5) << 8 | 0x80u;
  });
  // The third area is the whole frame and is painted last, so its panels can hide much of what the
  // first two areas drew.
  const std::vector<DetectionGroup> groups = {
      {{Detection{}}, {4, 4, 40, 40}}, {{Detection{}}, {20, 10, 60, 44}}, {{Detection{}}, {0, 0, 64, 48}}};
  auto opaque = panels(5, 0.4f, 1, 2.5f, 0.3f);
  opaque.panels_color.stops = {{config::Color(0xFF2040FF), 0}, {config::Color(0xFFFFC010), 0.7f}};
  auto bordered = opaque;
  bordered.panels_border = true;
  // At alpha 0xF0 the panels beneath still show through a little, so leaving one out as hidden
  // would change pixels here.
  auto translucent = opaque;
  translucent.panels_color.stops[1].color = config::Color(0xF0FFC010);
  struct Case {
    const char* name;
    GlitchCensorEffectConfig config;
  } cases[] = {{"opaque", opaque}, {"opaque with borders", bordered}, {"one stop translucent", translucent}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      Frame whole(image, {});
      core::SeededRng rng(seed);
      ASSERT_TRUE(paint_glitch(c.config, 1.5f, groups, config::CensorSelectionMode::Regular, whole.surface.canvas(),
                               whole.image, whole.paint, rng))
          << c.name;
      Frame each(image, {});
      // Both generators start from the same seed, and the lists below are made area by area in the
      // groups' order with the same scale of 1.5, so both ways get the same panels.
      core::SeededRng each_rng(seed);
      // The panels are drawn directly here and not through the whole painting, so the paint is put
      // into its plain state first.
      each.paint.reset();
      for (const DetectionGroup& g : groups) {
        for (const GlitchPanel& panel : glitch_panels(c.config, g.box, false, 1.5f, each_rng)) {
          ASSERT_TRUE(paint_glitch_panel(panel.rect, c.config.panels_color, c.config.panels_border,
                                         each.surface.canvas(), each.paint));
        }
      }
      EXPECT_PRED_FORMAT3(same_pixels, pixels_of(whole.surface), pixels_of(each.surface), image.width())
          << c.name << ", seed " << seed;
    }
  }
}

// The intensities are factors, not percentages: 1 is 100 % and 50 is 5000 %.
GlitchCensorEffectConfig chromatic(float horizontal, float vertical, float color) {
  GlitchCensorEffectConfig c;
  c.type = GlitchCensorEffectType::Chromatic;
  c.chromatic_horizontal_shift_intensity = horizontal;
  c.chromatic_vertical_shift_intensity = vertical;
  c.chromatic_color_intensity = color;
  return c;
}

// The chromatic bands' exact pixels, hashed as the panels' are. Areas: one marked, one overlapping it (its
// bands blend over the first one's), one hanging past the frame's right edge, one over the top edge.
TEST(GlitchChromaticTest, PaintsTheSamePixelsAsBefore) {
  const canvas::Image image = test::image_of(160, 120, [](int x, int y) {
    return 0xFF000000u | static_cast<std::uint32_t>(x) << 16 | static_cast<std::uint32_t>(x + y) << 8 |
           static_cast<std::uint32_t>(y * 2);
  });
  Detection marked;
  marked.marked = true;
  const std::vector<DetectionGroup> groups = {{{marked}, {20, 30, 70, 90}},
                                              {{Detection{}}, {50, 40, 110, 100}},
                                              {{Detection{}}, {120, 50, 175, 100}},
                                              {{Detection{}}, {60, -10, 100, 25}}};
  struct Case {
    const char* name;
    GlitchCensorEffectConfig config;
    std::uint64_t hash;
  } cases[] = {
      {"even", chromatic(0.5f, 0.5f, 0.5f), 0x8204e6e6aa7346e1u},
      {"mostly sideways", chromatic(1, 0.2f, 0.3f), 0x3b796043bc8147e1u},
      {"mostly up and down, strong colour", chromatic(0.1f, 1, 1), 0xb65622f70df9eae1u},
  };
  for (const Case& c : cases) {
    std::uint64_t hash = kHashStart;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      Frame f(image, {});
      core::SeededRng rng(seed);
      ASSERT_TRUE(paint_glitch(c.config, 1, groups, config::CensorSelectionMode::Regular, f.surface.canvas(), f.image,
                               f.paint, rng))
          << c.name;
      hash = hash_step(pixel_hash(pixels_of(f.surface), hash), rng.next_u32());
    }
    EXPECT_EQ(hash, c.hash) << c.name << ": four frames hash to " << hash_text(hash, image.width(), image.height());
  }
}

// Green grows along x, so a row shifted sideways by k changes green by about 8k × intensity.
canvas::Image green_ramp() {
  // Green rises by 5 per column up to 47 * 5 = 235, so it never wraps around. Red is the same
  // everywhere, which lets a test see that a sideways shift leaves it alone.
  return test::image_of(48, 48, [](int x, int) { return 0xFF400000u | static_cast<std::uint32_t>(x * 5) << 8; });
}

TEST(GlitchChromaticTest, NoIntensityLeavesTheAreaAndInverseDrawsNothing) {
  const DetectionGroup group{{Detection{}}, {8, 8, 40, 40}};
  Frame zero(green_ramp(), {});
  // Both frames start from the same ramp, so this one copy serves for the inverse check as well.
  const auto before = pixels_of(zero.surface);
  core::SeededRng rng(5);
  ASSERT_TRUE(paint_glitch(chromatic(0, 0, 0), 1, {group}, config::CensorSelectionMode::Regular, zero.surface.canvas(),
                           zero.image, zero.paint, rng));
  EXPECT_PRED_FORMAT3(same_pixels, pixels_of(zero.surface), before, zero.surface.width());

  Frame inverse(green_ramp(), {});
  // All intensities are at 1 here, so it is the inverse mode alone that keeps the frame unchanged.
  ASSERT_TRUE(paint_glitch(chromatic(1, 1, 1), 1, {group}, config::CensorSelectionMode::Inverse,
                           inverse.surface.canvas(), inverse.image, inverse.paint, rng));
  EXPECT_PRED_FORMAT3(same_pixels, pixels_of(inverse.surface), before, inverse.surface.width());
}

// Whatever the shift within the editors' range, up to 5000 % (bands carried many area widths away), no
// pixel of an area is left as it was. Green differs between any two columns of 256 and red between any two
// rows, so a pixel that takes either channel from another is changed.
TEST(GlitchChromaticTest, NoPixelOfAnAreaStaysAsItWasAtAnyShift) {
  const canvas::Image noise = test::image_of(400, 240, [](int x, int y) {
    // 53 and 167 are odd, so their multiples modulo 256 repeat only after 256 steps. The frame has
    // 240 rows, so no two of them share a red value.
    const auto red = static_cast<std::uint32_t>(y * 53 + 11) & 0xFFu,
               green = static_cast<std::uint32_t>(x * 167) & 0xFFu;
    return 0xFF000000u | red << 16 | green << 8 | (static_cast<std::uint32_t>(x * y) & 0xFFu);
  });
  // Edges between pixel centres, and an area too wide for the frame to hold its bands' shifts.
  const canvas::Rect area{150.4f, 70.6f, 231.5f, 160.3f};
  const struct {
    const char* name;
    float horizontal, vertical;
  } cases[] = {{"the defaults' middle", 1, 1},     {"sideways only", 2, 0},      {"up and down only", 0, 2},
               {"a whole width away", 3.6f, 3.6f}, {"largest, sideways", 50, 0}, {"largest", 50, 50}};
  for (const auto& c : cases) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      Frame f(noise, {});
      core::SeededRng rng(seed);
      ASSERT_TRUE(paint_glitch(chromatic(c.horizontal, c.vertical, 1), 1, {DetectionGroup{{Detection{}}, area}},
                               config::CensorSelectionMode::Regular, f.surface.canvas(), f.image, f.paint, rng));
      int same = 0;
      // Counts only pixels wholly inside the area. It spans 150.4 to 231.5 across, so columns 150
      // and 231 are partly covered and left out; rows 70 and 160 are skipped likewise, since a
      // pixel on the edge may keep part of its old colour.
      for (int y = 71; y < 160; ++y)
        for (int x = 151; x < 231; ++x) same += f.surface.pixel(x, y) == noise.pixel(x, y) ? 1 : 0;
      EXPECT_EQ(same, 0) << c.name << ", seed " << seed;
    }
  }
}

TEST(GlitchChromaticTest, NonFiniteReachOrAreaDrawsNoBands) {
  core::SeededRng rng(8);
  const DetectionGroup finite{{Detection{}}, {8, 8, 40, 40}};
  const DetectionGroup endless{{Detection{}}, {8, 8, kInf, 40}};
  // The area with an infinite edge is dropped by itself and the finite one keeps its bands. An
  // intensity that is not finite, as in the next two checks, leaves no area at all.
  EXPECT_EQ(chromatic_areas(chromatic(1, 1, 1), {finite, endless}, rng).size(), 1u);
  EXPECT_TRUE(chromatic_areas(chromatic(kInf, 1, 1), {finite}, rng).empty());
  EXPECT_TRUE(chromatic_areas(chromatic(1, kNan, 1), {finite}, rng).empty());
  Frame f(green_ramp(), {});
  const auto before = pixels_of(f.surface);
  // Having no bands to draw counts as success, and the frame stays as it was.
  ASSERT_TRUE(paint_glitch(chromatic(kInf, 1, 1), 1, {finite}, config::CensorSelectionMode::Regular, f.surface.canvas(),
                           f.image, f.paint, rng));
  EXPECT_PRED_FORMAT3(same_pixels, pixels_of(f.surface), before, f.surface.width());
}

// Areas heaped over the frame: once a frame's worth is drawn, each next one only where those before it
// left pixels of it unglitched (in whole cells of the grid), and not at all when none is left.
TEST(GlitchChromaticTest, AreasHeapedOverTheFrameAreDrawnOnlyWhereNoneBeforeWas) {
  using canvas::Rect;
  // A frame's worth is 320 * 200 = 64000 pixels, the amount that has to be drawn before any area
  // is cut down or left out.
  const Rect frame = Rect::from_wh(320, 200);
  using Window = ChromaticWindow;
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    std::vector<Window> windows;
  };
  // An empty rectangle in a window means that the area is drawn whole. In the last case the first
  // two areas add up to 80000 pixels, over a frame's worth, and cover the columns up to 300. The
  // third is then needed only from there to 320, but its window starts at 288 because a cell
  // covered in part counts as not drawn. In the third case 40000 pixels are too few, so the inner
  // area is drawn whole although it is covered.
  const Case cases[] = {
      {"ten areas each over the whole frame", std::vector<Rect>(10, Rect{-900, -900, 1200, 1100}), {{0, {}}}},
      {"areas apart", {{0, 0, 20, 20}, {40, 0, 60, 20}, {80, 0, 100, 20}}, {{0, {}}, {1, {}}, {2, {}}}},
      {"within an earlier one, less than a frame drawn", {{0, 0, 200, 200}, {10, 10, 50, 50}}, {{0, {}}, {1, {}}}},
      {"the frame in two halves, then within both",
       {{0, 0, 160, 200}, {160, 0, 320, 200}, {0, 0, 320, 200}, {100, 50, 220, 150}},
       {{0, {}}, {1, {}}}},
      {"past the drawn part only off the frame", {{0, 0, 320, 200}, {0, 0, 320, 200}, {-10, 0, 330, 200}}, {{0, {}}}},
      {"a frame drawn, then one off the frame", {{0, 0, 320, 200}, {400, 0, 500, 50}}, {{0, {}}, {1, {}}}},
      {"each shifted past the ones before",
       {{0, 0, 200, 200}, {100, 0, 300, 200}, {150, 0, 320, 200}},
       {{0, {}}, {1, {}}, {2, Rect{288, 0, 320, 200}}}},
  };
  for (const Case& c : cases) {
    std::vector<ChromaticArea> records;
    for (const Rect& r : c.rects) {
      ChromaticArea a;
      // Only the rectangle is filled in, because the windows expected here follow from where the
      // areas lie and from their order.
      a.rect = r;
      records.push_back(a);
    }
    EXPECT_EQ(chromatic_windows(records, frame), c.windows) << c.name;
  }
}

TEST(GlitchChromaticTest, HarshAreasBlendGreenFiveTimesStronger) {
  auto run = [](bool harsh) {
    Frame f(green_ramp(), {});
    Detection d;
    d.marked = harsh;
    // The same seed gives both runs the same bands and shifts, so a pixel in one can be compared
    // with the same pixel in the other.
    core::SeededRng rng(11);
    // A colour intensity of 0.1 leaves room for the stronger blend: five times it is 0.5, still
    // below full strength.
    EXPECT_TRUE(paint_glitch(chromatic(1, 0, 0.1f), 1, {DetectionGroup{{d}, {8, 8, 40, 40}}},
                             config::CensorSelectionMode::Regular, f.surface.canvas(), f.image, f.paint, rng));
    return f;
  };
  Frame regular = run(false);
  Frame harsh = run(true);
  int compared = 0;
  for (int y = 8; y < 40; ++y) {
    // These columns lie at least 12 pixels from the area's left and right edges.
    for (int x = 20; x < 28; ++x) {
      const int original = x * 5;
      const int dr = regular.at(x, y).g - original, dh = harsh.at(x, y).g - original;
      EXPECT_EQ(regular.at(x, y).r, 0x40);
      // Where the harsh change is small, rounding to whole colour values would outweigh the ratio,
      // so those pixels are passed over.
      if (std::abs(dh) < 20) continue;
      // Rounding can put the regular change off by 0.5, which becomes 2.5 when multiplied by 5,
      // and the harsh one off by another 0.5; together that is the tolerance of 3. A true change
      // of 4.4 reads as 4 and 22, and 22 is within 3 of 20.
      EXPECT_NEAR(dh, 5 * dr, 3) << x << ", " << y;
      ++compared;
    }
  }
  // Without this the test would pass with nothing compared, if every pixel had been passed over as
  // too little changed.
  EXPECT_GT(compared, 0) << "some rows were shifted";
}

}  // namespace
}  // namespace tessaly::censoring
