// Decorations: the shadow, the border, and the wall-of-text and caption steps with their errors.

#include <gtest/gtest.h>

#include <vector>

#include "canvas/surface.hpp"
#include "censoring/captions.hpp"
#include "censoring/decorations.hpp"
#include "core/rng.hpp"
#include "painter_fixture.hpp"

namespace tessaly::censoring {
namespace {

// The edges lie on whole pixels, so the square covers columns and rows 20 to 79 completely and
// leaves 19 and 80 untouched. The exact checks below depend on this.
canvas::Path square() {
  canvas::Path p;
  p.add_rect({20, 20, 80, 80});
  return p;
}

TEST(DecorationsTest, OnePixelBorderLiesWhollyInside) {
  auto s = *canvas::Surface::make(100, 100);
  canvas::Paint paint;
  ASSERT_TRUE(paint_area_border(s.canvas(), paint, square(), config::Color(0xFFFF0000), 1));
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      // The ring is columns 20 and 79 over rows 20 to 79, plus rows 20 and 79 over the same
      // columns. A stroke centred on the path would spill into 19 and 80 or leave half-covered
      // pixels, and either breaks the exact comparison.
      const bool edge = (x == 20 || x == 79) ? (y >= 20 && y < 80) : (y == 20 || y == 79) && x >= 20 && x < 80;
      EXPECT_EQ(s.pixel(x, y), edge ? 0xFFFF0000u : 0u) << x << "," << y;
    }
  }
}

TEST(DecorationsTest, ShadowOfBlurZeroIsSoftOnAFeatheredArea) {
  struct Case {
    const char* name;
    float feather;
    bool soft;
  } cases[] = {{"feathered", 3, true}, {"not feathered", 0, false}};
  for (const Case& c : cases) {
    auto s = *canvas::Surface::make(100, 100);
    canvas::Paint paint;
    // All the numbers in the shadow are 0, so the feather passed last is the one thing that
    // differs between the two cases.
    paint_area_shadow(s.canvas(), paint, square(), {0, config::Color(0xFF000000), 0, 0, 0}, 1, c.feather);
    int partial = 0;
    // Row 50 crosses the left edge at x = 20 with ten pixels on either side, and is 30 rows from
    // the top and bottom edges, so they add no partial pixels of their own.
    for (int x = 10; x < 30; ++x) {
      const auto a = canvas::pixel_a(s.pixel(x, 50));
      if (a > 0 && a < 255) ++partial;
    }
    // The bound of 3 leaves room for a little antialiasing in the unfeathered case, while a real
    // feather has to spread over more pixels than that.
    EXPECT_EQ(partial > 3, c.soft) << c.name << ": " << partial << " partly covered pixels across the edge";
    // The centre is 30 pixels from the nearest edge, so a feather of 3 must not thin it out.
    EXPECT_EQ(canvas::pixel_a(s.pixel(50, 50)), 255) << c.name;
  }
}

TEST(DecorationsTest, StepsAddTheirContext) {
  core::SeededRng rng(1);
  SelectionState state;
  auto s = *canvas::Surface::make(100, 100);
  config::CensorWallOfTextConfig wall;
  wall.word_pool = {"w"};
  wall.size = 5;
  wall.line_height = 1;
  wall.color = config::Color(0xFF000000);
  // An area 200000 units a side is what drives the step into its failure; the rest of the
  // configuration is small and plain.
  auto done = paint_wall_of_text_step(rng, test::test_fonts(), wall, state, s.canvas(), s.snapshot(), nullptr,
                                      {0, 0, 200000, 200000}, 0);
  ASSERT_FALSE(done);
  // The step's own message is the outer one and the cause stays reachable as its source. Checking
  // both shows that adding context does not replace the cause.
  EXPECT_EQ(done.error().message(), "While painting wall of text");
  EXPECT_EQ(done.error().source()->display_text(), "Failed to create line surface");
  // Having no wall configured counts as success, so a caller need not check for it before calling
  // the step.
  EXPECT_TRUE(paint_wall_of_text_step(rng, test::test_fonts(), std::nullopt, state, s.canvas(), s.snapshot(), nullptr,
                                      {0, 0, 100, 100}, 0))
      << "no wall configured";
}

TEST(DecorationsTest, CaptionStepDrawsThePickedCaptionInItsArea) {
  const canvas::Font ref(test::test_fonts().fallback_typeface(), kCaptionReferenceSize);
  // The layout is built by hand, so its width has to be measured with the typeface and reference
  // size that the prepared captions are expressed in.
  const float width = ref.measure_text("HEY").advance;
  auto layout = std::make_shared<const TextLayout>(TextLayout{{"HEY"}, {width}, width, 2.5f});
  CaptionDerive derive{{{{PreparedCaption{"HEY", {layout}, {1}, 1}}, 1}}, 160, 220};
  config::CensorCaptionConfig cfg;
  cfg.color = config::Color(0xFF00FF00);
  cfg.line_height = 1;
  cfg.padding = 10;
  Detection d;
  d.class_index = 1;
  const std::vector<Detection> dets = {d};
  const std::vector<CaptionTarget> areas = {{canvas::Rect{100, 100, 300, 180}, dets}};

  struct Case {
    const char* name;
    const CaptionDerive* derive;
    bool ink;
  } cases[] = {{"with candidates", &derive, true}, {"no derive for the kind", nullptr, false}};
  for (const Case& c : cases) {
    // Generator, state and used set are made anew per case, so a pick from the first case cannot
    // influence the second.
    core::SeededRng rng(1);
    SelectionState state;
    std::unordered_set<std::string> used;
    auto s = *canvas::Surface::make(400, 300);
    canvas::Paint paint;
    ASSERT_TRUE(
        paint_caption_step(rng, test::test_fonts(), cfg, c.derive, state, used, areas, s.snapshot(), s.canvas(), paint))
        << c.name;
    // The surface starts out transparent, so a pixel with any alpha at all was painted by the
    // step.
    int inside = 0, outside = 0;
    for (int y = 0; y < 300; ++y) {
      for (int x = 0; x < 400; ++x) {
        if (canvas::pixel_a(s.pixel(x, y)) == 0) continue;
        (x >= 100 && x < 300 && y >= 100 && y < 180 ? inside : outside) += 1;
      }
    }
    // The area holds 200 × 80 = 16000 pixels; more than 100 with ink shows that a caption was
    // drawn without fixing its exact shape.
    EXPECT_EQ(inside > 100, c.ink) << c.name;
    EXPECT_EQ(outside, 0) << c.name;
    // One area takes one caption, whose text must be recorded as used. With no derive nothing is
    // picked, so nothing may be recorded.
    EXPECT_EQ(used.size(), c.ink ? 1u : 0u) << c.name;
  }
}

// Captions with a blurred, offset shadow and an outline: each changes no pixel outside its reach, and the
// step, which draws those apart at once, leaves the pixels that drawing them one after the other does,
// for areas far apart, areas whose captions overlap and a turned area (all drawn in turn).
TEST(DecorationsTest, CaptionsDrawnApartEqualCaptionsDrawnInTurn) {
  const canvas::Font ref(test::test_fonts().fallback_typeface(), kCaptionReferenceSize);
  std::vector<PreparedCaption> entries;
  // Four texts for at most three areas leave enough to choose from even if no text repeats within
  // a frame.
  for (const char* text : {"HEY", "Wavy jig", "QUOTA", "fly"}) {
    const float width = ref.measure_text(text).advance;
    entries.push_back({text, {std::make_shared<const TextLayout>(TextLayout{{text}, {width}, width, 2.5f})}, {1}, 1});
  }
  CaptionDerive derive{{{entries, 1}}, 160, 220};
  config::CensorCaptionConfig cfg;
  cfg.color = config::Color(0xFF00FF00);
  cfg.line_height = 1;
  cfg.padding = 4;
  cfg.stroke_width = 6;  // sizes for a 1024-pixel frame: about a third of these here
  cfg.stroke_color = config::Color(0xFF0000FF);
  cfg.shadow = {9, config::Color(0xC0FF0000), 12, -9, 8};
  Detection d;
  d.class_index = 1;
  const std::vector<Detection> dets = {d};
  struct Case {
    const char* name;
    std::vector<AreaRect> shapes;
  } cases[] = {
      {"apart", {canvas::Rect{10, 10, 110, 60}, canvas::Rect{200.5f, 20, 330, 75.5f}, canvas::Rect{40, 150, 160, 200}}},
      {"overlapping", {canvas::Rect{10, 10, 150, 70}, canvas::Rect{60, 30, 200, 90}, canvas::Rect{220, 150, 340, 210}}},
      {"turned", {canvas::Rect{10, 10, 150, 70}, RotatedRect{250, 150, 120, 50, 0.3f}}},
  };
  for (const Case& c : cases) {
    std::vector<CaptionTarget> areas;
    for (const AreaRect& shape : c.shapes) areas.push_back({shape, dets});
    auto stepped = *canvas::Surface::make(360, 240);
    auto in_turn = *canvas::Surface::make(360, 240);
    // An opaque, even frame gives both surfaces the same start and lets any painted pixel stand
    // out against one known value.
    const canvas::Image frame = test::flat_image(360, 240, 0xFF808080);
    stepped.canvas().draw_image(frame, 0, 0);
    in_turn.canvas().draw_image(frame, 0, 0);
    {
      // Picks depend on the generator, the memory in the state and the used set. Both runs
      // therefore begin with seed 3 and empty state, or they could choose different captions.
      core::SeededRng rng(3);
      SelectionState state;
      std::unordered_set<std::string> used;
      canvas::Paint paint;
      ASSERT_TRUE(
          paint_caption_step(rng, test::test_fonts(), cfg, &derive, state, used, areas, frame, stepped.canvas(), paint))
          << c.name;
    }
    core::SeededRng rng(3);
    SelectionState state;
    std::unordered_set<std::string> used;
    // Here (360 + 240) / 2 = 300, and 300 / 1024 is about 0.293, so the stroke of 6 becomes about
    // 1.76 and the padding of 4 about 1.17.
    const float scale = (360 + 240) * 0.5f / 1024;  // as the step scales by the canvas's size
    // These arguments have to mirror what the step passes on its own. If they drift apart, the
    // picks may differ and the pixel comparison fails although the drawing is right.
    const auto picks =
        pick_captions(rng, areas, 20 * scale, cfg.padding * scale, state.caption_memory, derive.caption_groups, used);
    const CaptionPaintParams params =
        make_caption_paint_params(test::test_fonts(), cfg, derive.cap_height, derive.text_height, scale);
    // In turn as the step draws each: kept where it can be.
    std::vector<KeptCaption> kept(areas.size());
    int shown = 0;
    for (std::size_t i = 0; i < areas.size(); ++i) {
      if (!picks[i]) continue;
      ++shown;
      canvas::Paint paint;
      ASSERT_TRUE(paint_caption_kept(params, areas[i].shape, *picks[i], frame, in_turn.canvas(), paint, &kept[i],
                                     areas.size()));
      // Alone on the frame, within its reach.
      const auto reach = caption_reach(params, areas[i].shape, *picks[i]->layout, picks[i]->size_factor);
      // Without a reach there is no bound to test, but the caption is already in in_turn and still
      // counts in the final comparison.
      if (!reach) continue;
      auto alone = *canvas::Surface::make(360, 240);
      alone.canvas().draw_image(frame, 0, 0);
      ASSERT_TRUE(paint_caption(params, areas[i].shape, *picks[i]->layout, picks[i]->size_factor, frame, alone.canvas(),
                                paint));
      int changed = 0, outside = 0;
      for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 360; ++x) {
          if (alone.pixel(x, y) == 0xFF808080u) continue;
          ++changed;
          // Pixel x covers x to x + 1, and that whole span must fit. With a right bound of 100.5,
          // pixel 99 is within reach and pixel 100 is not.
          if (x < reach->left || x + 1 > reach->right || y < reach->top || y + 1 > reach->bottom) ++outside;
        }
      }
      // A caption that painted nothing would pass the reach check without proving anything.
      EXPECT_GT(changed, 100) << c.name << " " << i;
      EXPECT_EQ(outside, 0) << c.name << " " << i;
    }
    // An area left without a pick would be skipped above, and two bare frames would then compare
    // equal.
    EXPECT_EQ(shown, static_cast<int>(areas.size())) << c.name;
    // The two surfaces must agree exactly; no rounding tolerance is allowed between the two ways
    // of drawing.
    int differ = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 360; ++x) differ += stepped.pixel(x, y) != in_turn.pixel(x, y);
    EXPECT_EQ(differ, 0) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::censoring
