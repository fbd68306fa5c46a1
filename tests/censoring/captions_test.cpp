// Captions: choice by shape, size, content and chance; memory across frames; the used texts; drawing
// turned with a rotated area.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "canvas/surface.hpp"
#include "censoring/captions.hpp"
#include "core/rng.hpp"
#include "painter_fixture.hpp"

namespace tessaly::censoring {
namespace {

// Checks which caption an area gets and how it is drawn. The choice tests build layouts and
// entries by hand, so that widths and aspect ratios are exact numbers, and pass them to
// pick_captions with a memory and a set of used texts that the caller owns and that carry state
// from one call to the next. The drawing tests turn a config into paint parameters, draw on small
// surfaces and measure the pixels. The last test compares direct drawing with drawing through a
// KeptCaption that lives across calls.
std::shared_ptr<const TextLayout> layout(float width, float aspect, std::string line = "x") {
  return std::make_shared<const TextLayout>(TextLayout{{std::move(line)}, {width}, width, aspect});
}

// The defaults make an entry eligible for the default detection: content 3 matches the class index
// that det gives, and a chance of 1 never rules it out.
PreparedCaption entry(std::string text, std::vector<std::shared_ptr<const TextLayout>> layouts, float chance = 1,
                      std::vector<std::int32_t> content = {3}) {
  return {std::move(text), std::move(layouts), std::move(content), chance};
}

Detection det(std::uint32_t id, std::uint32_t class_index = 3) {
  Detection d;
  d.id = id;
  d.class_index = class_index;
  return d;
}

// Pairs the shape at index i with the detections at index i, so dets needs at least as many lists
// as there are shapes. The targets are built from the member, because the parameter has already
// been moved from when the body runs.
struct Frame {
  std::vector<std::vector<Detection>> detections;
  std::vector<CaptionTarget> targets;
  Frame(std::vector<AreaRect> shapes, std::vector<std::vector<Detection>> dets) : detections(std::move(dets)) {
    for (std::size_t i = 0; i < shapes.size(); ++i) targets.push_back({shapes[i], detections[i]});
  }
};

AreaRect rect(float w, float h) { return canvas::Rect{0, 0, w, h}; }

TEST(CaptionsTest, FitMinimumSizeContentAndChance) {
  const auto wide = layout(454, 4);
  struct Case {
    const char* name;
    std::vector<PreparedCaption> entries;
    AreaRect shape;
    std::uint32_t class_index;
    float factor;  // 0: no caption
  } cases[] = {
      {"fits its shape", {entry("a", {wide})}, rect(400, 100), 3, 400.0f / 454},
      {"too small at the minimum size", {entry("a", {wide})}, rect(40, 10), 3, 0},
      {"another content", {entry("a", {wide})}, rect(400, 100), 4, 0},
      {"chance 0 is never chosen", {entry("a", {wide}, 0)}, rect(400, 100), 3, 0},
      {"chance 0 is no fallback either", {entry("a", {layout(454, 0.25f)}, 0)}, rect(400, 100), 3, 0},
      {"a tall narrow area takes the layout of more lines",
       {entry("a", {layout(454, 4), layout(227, 1), layout(150, 0.5f)})},
       rect(100, 200),
       3,
       std::fmin(100.0f / 150, 0.5f * 200 / 150)},
      {"outside 1.5 the closest aspect falls back",
       {entry("a", {layout(100, 0.5f), layout(100, 1.5f)})},
       rect(400, 100),
       3,
       std::fmin(400.0f / 100, 1.5f * 100 / 100)},
  };
  for (const Case& c : cases) {
    // A fresh generator, memory and used set for each case keep an earlier choice from deciding a
    // later one.
    core::SeededRng rng(1);
    CaptionMemory memory;
    std::unordered_set<std::string> used;
    const std::vector<CaptionGroup> groups = {{c.entries, 1}};
    Frame f({c.shape}, {{det(1, c.class_index)}});
    const auto picks = pick_captions(rng, f.targets, 20, 0, memory, groups, used);
    ASSERT_EQ(picks.size(), 1u);
    if (c.factor == 0) {
      EXPECT_FALSE(picks[0]) << c.name;
    } else {
      ASSERT_TRUE(picks[0]) << c.name;
      EXPECT_NEAR(picks[0]->size_factor, c.factor, 1e-5) << c.name;
    }
  }
}

TEST(CaptionsTest, NoGroupGivesNoCaption) {
  core::SeededRng rng(1);
  CaptionMemory memory;
  std::unordered_set<std::string> used;
  Frame f({rect(400, 100)}, {{det(1)}});
  // Even without groups the result has one slot per target, left empty, so indexing it is valid.
  EXPECT_FALSE(pick_captions(rng, f.targets, 20, 0, memory, {}, used)[0]);
}

TEST(CaptionsTest, MemoryKeptBelowAspectRatio175AndDroppedAbove) {
  const auto wide = layout(454, 4);
  const auto square = layout(227, 1.33f);
  const std::vector<CaptionGroup> groups = {{{entry("wide", {wide}), entry("square", {square})}, 1}};
  core::SeededRng rng(2);
  CaptionMemory memory;
  std::unordered_set<std::string> used;

  Frame first({rect(400, 100)}, {{det(7), det(5)}});
  auto pick = pick_captions(rng, first.targets, 20, 0, memory, groups, used)[0];
  ASSERT_TRUE(pick);
  // This compares shared pointers, so the pick has to share the very layout of the entry; an equal
  // copy would not pass.
  EXPECT_EQ(pick->layout, wide);
  ASSERT_TRUE(memory.contains(5)) << "keyed by the smallest id";

  // Aspect 400 / 140: 1.4 times from the layout's 4, so the caption stays, refitted.
  Frame taller({rect(400, 140)}, {{det(5)}});
  // Only detection 5 is left in this frame, so the caption can be remembered only if the first
  // frame stored it under 5 and not under 7. The width limits the new size: 400 / 454 = 0.88
  // against 4 × 140 / 454 = 1.23 for the height.
  pick = pick_captions(rng, taller.targets, 20, 0, memory, groups, used)[0];
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->layout, wide);
  EXPECT_NEAR(pick->size_factor, 400.0f / 454, 1e-5);

  // Aspect 1.33: three times from 4, so the memory is dropped and the square text chosen.
  Frame square_area({rect(400, 300)}, {{det(5)}});
  pick = pick_captions(rng, square_area.targets, 20, 0, memory, groups, used)[0];
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->layout, square);
  // The new choice replaces the dropped one under the same id.
  EXPECT_EQ(memory.at(5).layout, square);
}

TEST(CaptionsTest, NoTextTwiceWhileUnusedOnesRemainThenStartOver) {
  const auto l = layout(454, 4);
  const std::vector<CaptionGroup> groups = {{{entry("x", {l}), entry("y", {l}), entry("z", {l})}, 1}};
  // Ten seeds, because the rule has to hold whatever order the generator draws the texts in.
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    core::SeededRng rng(seed);
    CaptionMemory memory;
    std::unordered_set<std::string> used;
    Frame two({rect(400, 100), rect(400, 100)}, {{det(1)}, {det(2)}});
    const auto picks = pick_captions(rng, two.targets, 20, 0, memory, groups, used);
    ASSERT_TRUE(picks[0] && picks[1]);
    ASSERT_EQ(used.size(), 2u) << "two areas, two texts";

    // Every later frame brings a new id, so the memory cannot supply the caption and a text must
    // be drawn. The memory and the used set are deliberately shared by all three calls.
    Frame third({rect(400, 100)}, {{det(3)}});
    ASSERT_TRUE(pick_captions(rng, third.targets, 20, 0, memory, groups, used)[0]);
    EXPECT_EQ(used, (std::unordered_set<std::string>{"x", "y", "z"})) << "the unused text came next";

    Frame fourth({rect(400, 100)}, {{det(4)}});
    ASSERT_TRUE(pick_captions(rng, fourth.targets, 20, 0, memory, groups, used)[0]);
    // All three texts were used, so the set is emptied and then takes the one just chosen: the
    // size goes from 3 to 1, not to 0.
    EXPECT_EQ(used.size(), 1u) << "every text used: the set starts over";
  }
}

// The direction of the ink's long axis, degrees, y down (principal axis of the pixel moments).
double ink_angle(canvas::Surface& s) {
  // Sums weighted by alpha, so soft edge pixels count in part. The background must be fully
  // transparent, or it would count as ink too.
  double m = 0, mx = 0, my = 0, mxx = 0, myy = 0, mxy = 0;
  for (int y = 0; y < s.height(); ++y) {
    for (int x = 0; x < s.width(); ++x) {
      const double w = canvas::pixel_a(s.pixel(x, y)) / 255.0;
      m += w, mx += w * x, my += w * y, mxx += w * x * x, myy += w * y * y, mxy += w * x * y;
    }
  }
  // Dividing by the total weight needs some ink: on an empty surface the result is not a number,
  // and the caller's EXPECT_NEAR fails.
  const double cx = mx / m, cy = my / m;
  const double u20 = mxx / m - cx * cx, u02 = myy / m - cy * cy, u11 = mxy / m - cx * cy;
  // Half of atan2 lies between −90 and 90 degrees: an axis has no direction, so text turned by 180
  // degrees measures the same.
  return 0.5 * std::atan2(2 * u11, u20 - u02) * 180 / std::numbers::pi;
}

TEST(CaptionsTest, TextOfASixtyDegreeAreaIsTurnedMinusThirty) {
  const auto font_typeface = test::test_fonts().fallback_typeface();
  const canvas::Font ref(font_typeface, kCaptionReferenceSize);
  // A row of dashes is long and thin, which gives the moments one clear axis.
  const std::string text = "————";
  const auto line = layout(ref.measure_text(text).advance, 8, text);
  config::CensorCaptionConfig cfg;
  cfg.color = config::Color(0xFF000000);
  cfg.line_height = 1;
  const CaptionPaintParams params = make_caption_paint_params(test::test_fonts(), cfg, 160, 220, 1);

  struct Case {
    float radians;
    double expected;
  } cases[] = {{0, 0}, {std::numbers::pi_v<float> / 3, -30}, {std::numbers::pi_v<float> / 6, 30}};
  for (const Case& c : cases) {
    auto surface = *canvas::Surface::make(200, 200);
    canvas::Paint paint;
    const AreaRect shape = RotatedRect{100, 100, 160, 40, c.radians};
    ASSERT_TRUE(paint_caption(params, shape, *line, 0.1f, surface.snapshot(), surface.canvas(), paint));
    EXPECT_NEAR(ink_angle(surface), c.expected, 2) << c.radians;
  }
}

TEST(CaptionsTest, OnlyLinesWithAWidthAreDrawn) {
  config::CensorCaptionConfig cfg;
  cfg.color = config::Color(0xFF000000);
  cfg.line_height = 1;
  const CaptionPaintParams params = make_caption_paint_params(test::test_fonts(), cfg, 160, 220, 1);
  const float w = canvas::Font(params.typeface, kCaptionReferenceSize).measure_text("H").advance;
  // Size 22.7, advance 22: baselines at 36, 58 and 80 in a 100-px area centred on 50.
  struct Case {
    const char* name;
    std::vector<float> widths;
    bool third_line_inked;
  } cases[] = {
      {"a width per line", {w, w, w}, true},
      {"the third line has no width", {w, w}, false},
  };
  for (const Case& c : cases) {
    // The widths may be fewer than the lines: with two widths for three lines, the third has none
    // and must be left out.
    const TextLayout l{{"H", "H", "H"}, c.widths, w, 0.4f};
    auto target = *canvas::Surface::make(100, 100);
    canvas::Paint paint;
    ASSERT_TRUE(paint_caption(params, canvas::Rect{0, 0, 100, 100}, l, 0.1f, target.snapshot(), target.canvas(), paint))
        << c.name;
    // Counts pixels with any alpha in the rows from top up to but not including bottom; the target
    // starts out without ink.
    auto inked_rows = [&](int top, int bottom) {
      int inked = 0;
      for (int y = top; y < bottom; ++y)
        for (int x = 0; x < 100; ++x) inked += canvas::pixel_a(target.pixel(x, y)) > 0;
      return inked;
    };
    EXPECT_GT(inked_rows(44, 56), 0) << c.name << ": the second line";
    // Row 62 is below the second baseline at 58 and H has no descender, so ink from there on
    // belongs to the third line.
    EXPECT_EQ(inked_rows(62, 100) > 0, c.third_line_inked) << c.name;
  }
}

TEST(CaptionsTest, AutomaticColourHasNoShadowOrStroke) {
  config::CensorCaptionConfig cfg;
  cfg.color = config::AutomaticColor{1};
  // A stroke and a shadow are asked for here so that their absence from the parameters shows they
  // were dropped.
  cfg.stroke_width = 3;
  cfg.shadow = {2, config::Color(0xFF0000FF), 1, 1, 1};
  const CaptionPaintParams params = make_caption_paint_params(test::test_fonts(), cfg, 160, 220, 1);
  EXPECT_FALSE(params.shadow);
  EXPECT_EQ(params.stroke_width, 0);

  // The letters show the image: a green frame gives green ink only.
  auto frame = *canvas::Surface::make(100, 60);
  frame.canvas().clear(canvas::Color4f::from_argb(0xFF00FF00));
  auto target = *canvas::Surface::make(100, 60);
  canvas::Paint paint;
  const auto l = layout(canvas::Font(params.typeface, 227).measure_text("HI").advance, 2, "HI");
  ASSERT_TRUE(paint_caption(params, canvas::Rect{0, 0, 100, 60}, *l, 0.15f, frame.snapshot(), target.canvas(), paint));
  int inked = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 100; ++x) {
      const canvas::Pixel p = target.pixel(x, y);
      if (canvas::pixel_a(p) == 0) continue;
      ++inked;
      EXPECT_EQ(canvas::pixel_r(p), 0);
      EXPECT_EQ(canvas::pixel_b(p), 0);
      // Pixels are premultiplied: pure green at partial coverage has a green value equal to its
      // alpha.
      EXPECT_EQ(canvas::pixel_g(p), canvas::pixel_a(p));
    }
  }
  // The loop skips pixels without ink, so its checks would also pass on an empty target; this
  // count rules that out.
  EXPECT_GT(inked, 50);
}

// A solid caption's kept pixels stand for its drawing while it is drawn from the same things, and are
// drawn anew as soon as one of them changes.
TEST(CaptionsTest, SolidCaptionKeptUntilWhatItIsDrawnFromChanges) {
  config::CensorCaptionConfig cfg;
  cfg.color = config::Color(0xFFE02020);
  cfg.line_height = 1;
  cfg.stroke_width = 2;
  cfg.stroke_color = config::Color(0xFF101010);
  cfg.shadow = {2, config::Color(0xC0000000), 3, 3, 2};
  const auto params = [&](const config::CensorCaptionConfig& c) {
    return make_caption_paint_params(test::test_fonts(), c, 160, 220, 1);
  };
  const CaptionPaintParams first = params(cfg);
  const auto l = layout(canvas::Font(first.typeface, 227).measure_text("HI").advance, 2, "HI");
  const CaptionChoice pick{l, 0.3f};
  const AreaRect shape = canvas::Rect{20, 10, 140, 90};
  // Two opaque colours meet at x = 80, inside the caption's area of 20 to 140, so the blending is
  // compared over both.
  const auto background = [](canvas::Surface& s) {
    s.canvas().clear(canvas::Color4f::from_argb(0xFF4080C0));
    s.canvas().draw_rect(canvas::Rect{0, 0, 80, 100}, [] {
      canvas::Paint p;
      p.color = canvas::Color4f::from_argb(0xFFF0F0F0);
      return p;
    }());
  };
  // The largest difference of a channel between the caption drawn directly and through `kept`.
  const auto apart = [&](const CaptionPaintParams& ps, const CaptionChoice& c, const AreaRect& at, KeptCaption& kept) {
    auto direct = *canvas::Surface::make(160, 100);
    auto through = *canvas::Surface::make(160, 100);
    background(direct);
    background(through);
    canvas::Paint paint;
    EXPECT_TRUE(paint_caption(ps, at, *c.layout, c.size_factor, direct.snapshot(), direct.canvas(), paint));
    EXPECT_TRUE(paint_caption_kept(ps, at, c, through.snapshot(), through.canvas(), paint, &kept, 1));
    int most = 0;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 160; ++x) {
        const canvas::Pixel a = direct.pixel(x, y), b = through.pixel(x, y);
        // Compares the four 8-bit channels one by one, so a difference in one cannot spill into
        // the next.
        for (const int shift : {0, 8, 16, 24})
          most =
              std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
      }
    }
    return most;
  };

  KeptCaption kept;
  // The first round fills kept and the later two can reuse it; a difference of up to 2 per channel
  // is allowed.
  for (int frame = 0; frame < 3; ++frame) EXPECT_LE(apart(first, pick, shape, kept), 2) << "frame " << frame;
  // Without this, the comparisons would also pass if nothing were ever kept.
  ASSERT_TRUE(kept.kept.made);

  struct Change {
    const char* name;
    void (*edit)(config::CensorCaptionConfig&);
  } changes[] = {
      {"colour", [](config::CensorCaptionConfig& c) { c.color = config::Color(0xFF20E020); }},
      {"stroke colour", [](config::CensorCaptionConfig& c) { c.stroke_color = config::Color(0xFF2020E0); }},
      {"stroke width", [](config::CensorCaptionConfig& c) { c.stroke_width = 4; }},
      {"shadow", [](config::CensorCaptionConfig& c) { c.shadow.offset_x = -3; }},
      {"line height", [](config::CensorCaptionConfig& c) { c.line_height = 1.6f; }},
  };
  for (const Change& change : changes) {
    // Starts from the base config each time, so exactly one setting differs.
    config::CensorCaptionConfig changed = cfg;
    change.edit(changed);
    // Called for its effect alone: it puts the base caption back into kept, so that the next call
    // meets pixels drawn from other settings. Stale pixels would then show up as a large
    // difference.
    apart(first, pick, shape, kept);
    EXPECT_LE(apart(params(changed), pick, shape, kept), 2) << change.name;
  }
  apart(first, pick, shape, kept);
  EXPECT_LE(apart(first, CaptionChoice{l, 0.25f}, shape, kept), 2) << "size";
  // Both rectangles measure 120 × 80, so only the position changes.
  EXPECT_LE(apart(first, pick, canvas::Rect{10, 10, 130, 90}, kept), 2) << "place";

  // Letters that show the frame are never kept.
  config::CensorCaptionConfig automatic = cfg;
  automatic.color = config::AutomaticColor{1};
  KeptCaption none;
  // No difference is allowed here, because nothing kept may stand in for the direct drawing.
  EXPECT_LE(apart(params(automatic), pick, shape, none), 0);
  EXPECT_FALSE(none.kept.made);
}

}  // namespace
}  // namespace tessaly::censoring
