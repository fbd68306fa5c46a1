// The box censor: outline, class tag and score tag, and the Regular and Inverse fills.

#include <gtest/gtest.h>

#include "canvas/surface.hpp"
#include "censoring/box.hpp"
#include "censoring/font_style.hpp"
#include "painter_fixture.hpp"

namespace tessaly::censoring {
namespace {

constexpr canvas::Pixel kWhite = 0xFFFFFFFF;
constexpr canvas::Pixel kRed = 0xFFFF0000;

std::vector<ContentKindLabel> labels() {
  return {
      {"a", "Face", "Faces", 0, 2, 0, 0},
      {"b", "Breast Covered", "Breasts Covered", 1, 1, 0, 0},
      {"c", "Breast Exposed", "Breasts Exposed", 2, 1, 1, 1},
  };
}

Detection det(std::uint32_t class_index, float score = 0.5f) {
  Detection d;
  d.class_index = class_index;
  d.score = score;
  return d;
}

TEST(BoxTest, LabelText) {
  const auto table = labels();
  struct Case {
    const char* name;
    std::vector<Detection> members;
    std::string text;
  } cases[] = {
      {"one member", {det(0)}, "Face"},
      {"a class twice is plural", {det(1), det(1)}, "Breasts Covered"},
      {"by group, then exposed", {det(0), det(2), det(1)}, "Breast Covered & Breast Exposed & Face"},
      {"no label: the number", {det(7), det(0)}, "Face & 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(box_label_text(table, c.members), c.text) << c.name;
}

TEST(BoxTest, ScoreTextAndStrokeWidth) {
  EXPECT_EQ(box_score_text({det(0, 0.5f), det(0, 0.7f)}), "0.60");
  EXPECT_EQ(box_score_text({det(0, 0.875f)}), "0.88");
  EXPECT_EQ(box_stroke_width(3, 1), 4);
  EXPECT_EQ(box_stroke_width(0, 1), 2);
  EXPECT_EQ(box_stroke_width(5, 1), 6);
}

class BoxDrawTest : public ::testing::Test {
 protected:
  BoxDrawTest() : fonts_(test::test_fonts()), surface_(*canvas::Surface::make(200, 200)) {
    surface_.canvas().clear(canvas::Color4f::white());
    effect_.stroke_color = config::Color(0xFFFF0000);
    effect_.font_color = config::Color(0xFF0000FF);
    effect_.color = config::Color(0xFF00FF00);
  }

  void draw(const DetectionGroup& group) {
    canvas::Paint paint;
    draw_box_censor(labels(), fonts_, surface_.canvas(), paint, 2, 200, 200, group, effect_);
  }

  const canvas::FontRegistry& fonts_;
  canvas::Surface surface_;
  config::BoxCensorEffectConfig effect_;
};

TEST_F(BoxDrawTest, OutlineOnlyWhenBothTagsAreOff) {
  draw({{det(0)}, {50, 50, 150, 150}});
  EXPECT_EQ(surface_.pixel(50, 100), kRed) << "the stroke is centred on the edge";
  EXPECT_EQ(surface_.pixel(100, 100), kWhite);
  EXPECT_EQ(surface_.pixel(100, 40), kWhite) << "no tag above";
}

TEST_F(BoxDrawTest, LabelTagSitsAboveTheBox) {
  effect_.display_label = true;
  effect_.font_size = 5;  // text size 10 on a 200 × 200 surface
  draw({{det(0)}, {50, 80, 150, 150}});
  // The tag's lower edge is 1.5 s = 3 px above the top edge.
  EXPECT_EQ(surface_.pixel(100, 80 - 4), kRed);
  EXPECT_EQ(surface_.pixel(100, 80 - 2), kWhite);
}

TEST_F(BoxDrawTest, ScoreTagSizes) {
  effect_.display_score = true;
  struct Case {
    const char* name;
    float font_size;
    bool tag_beyond_the_box;
  } cases[] = {
      // avg 200: min size 1, lo 5. Text size 20 does not fit an 8-px box at any size from 5 up.
      {"nothing fits: no tag", 10, false},
      // Text size 2 < lo: drawn at 5 even though it overflows.
      {"below lo: drawn at lo", 1, true},
  };
  for (const Case& c : cases) {
    surface_.canvas().clear(canvas::Color4f::white());
    effect_.font_size = c.font_size;
    draw({{det(0)}, {50, 100, 58, 150}});
    // Right of the box and its stroke, inside the tag's rows (bottom − 4.5 s − cap height … bottom − 0.5 s).
    EXPECT_EQ(surface_.pixel(66, 147) == kRed, c.tag_beyond_the_box) << c.name;
  }
}

TEST_F(BoxDrawTest, ScoreTagFitsInsideAWideBox) {
  effect_.display_score = true;
  effect_.font_size = 5;
  draw({{det(0, 0.5f), det(0, 0.7f)}, {20, 20, 180, 180}});
  EXPECT_EQ(surface_.pixel(22, 177), kRed) << "the tag against the stroke's inner edge";
  EXPECT_EQ(surface_.pixel(100, 170), kWhite) << "it ends well before the right edge";
}

TEST_F(BoxDrawTest, RegularAndInverseFills) {
  auto frame = *canvas::Surface::make(100, 100);
  frame.canvas().clear(canvas::Color4f::from_argb(0xFF808080));
  const canvas::Image image = frame.snapshot();
  const std::vector<DetectionGroup> areas = {{{det(0)}, {20, 20, 40, 40}}};
  struct Case {
    const char* name;
    std::uint32_t color;
    bool inverse;
    canvas::Pixel inside;
    canvas::Pixel outside;
  } cases[] = {
      {"opaque colour fills the box", 0xFF00FF00, false, 0xFF00FF00, kWhite},
      {"alpha 0 restores the frame inside", 0x0000FF00, false, 0xFF808080, kWhite},
      {"inverse fills outside, frame inside", 0xFF00FF00, true, 0xFF808080, 0xFF00FF00},
  };
  for (const Case& c : cases) {
    auto target = *canvas::Surface::make(100, 100);
    target.canvas().clear(canvas::Color4f::white());
    effect_.color = config::Color(c.color);
    ASSERT_TRUE(paint_box_censor(labels(), fonts_, target.canvas(), image, areas, c.inverse, effect_)) << c.name;
    EXPECT_EQ(target.pixel(30, 30), c.inside) << c.name;
    EXPECT_EQ(target.pixel(80, 80), c.outside) << c.name;
    EXPECT_EQ(target.pixel(20, 30), kRed) << c.name << ": the outline";
  }
}

TEST(BoxSizeTest, FullHdSurfaceWithFontSize2GivesTextSize30) {
  const canvas::FontRegistry& fonts = test::test_fonts();
  auto surface = *canvas::Surface::make(1920, 1080);
  surface.canvas().clear(canvas::Color4f::white());
  config::BoxCensorEffectConfig effect;
  effect.stroke_color = config::Color(0xFFFF0000);
  effect.font_color = config::Color(0xFF0000FF);
  effect.display_label = true;
  effect.font_size = 2;  // mean side 1500: 30 px
  const DetectionGroup group{{det(0), det(1), det(2)}, {400, 300, 1400, 600}};
  canvas::Paint paint;
  draw_box_censor(labels(), fonts, surface.canvas(), paint, 2, 1920, 1080, group, effect);

  // The tag is the label's ink width plus 5 s wide; a long label makes one size step about 17 px.
  const canvas::Font at30(canvas::typeface_for_family(fonts, effect.font_family_name,
                                                      font_style_for(effect.font_weight, effect.font_slant)),
                          30);
  const float expected = at30.measure_text(box_label_text(labels(), group.members)).bounds.width() + 10;
  int covered = 0;  // in the tag's lower margin, where descenders may reach
  for (std::int32_t x = 0; x < 1920; ++x) covered += surface.pixel(x, 300 - 5) != kWhite;
  EXPECT_NEAR(covered, expected, 2);
}

// Outlines and tags of one selection share their colours, so the drawing order shows where a later
// area's outline crosses an earlier area's tag text: the text survives only if it came last.
TEST_F(BoxDrawTest, OutlineOrderRegularByListInverseByTopEdge) {
  auto frame = *canvas::Surface::make(200, 200);
  frame.canvas().clear(canvas::Color4f::from_argb(0xFF808080));
  const canvas::Image image = frame.snapshot();
  effect_.display_label = true;
  effect_.font_size = 10;  // text size 20 on a 200 × 200 surface: the tag's text rows are about 79 to 93
  // Listed first but lower: the first area's tag text crosses the second area's top edge (row 86).
  const std::vector<DetectionGroup> areas = {{{det(0)}, {40, 100, 160, 180}}, {{det(1)}, {20, 86, 180, 190}}};
  struct Case {
    const char* name;
    bool inverse;
    bool tag_text_on_top;
  } cases[] = {
      {"regular: list order, the higher outline last", false, false},
      {"inverse: top-edge order, the lower tag last", true, true},
  };
  for (const Case& c : cases) {
    auto target = *canvas::Surface::make(200, 200);
    target.canvas().clear(canvas::Color4f::white());
    ASSERT_TRUE(paint_box_censor(labels(), fonts_, target.canvas(), image, areas, c.inverse, effect_)) << c.name;
    bool text_seen = false;
    for (std::int32_t x = 60; x < 140; ++x) {
      const canvas::Pixel p = target.pixel(x, 86);
      text_seen = text_seen || ((p & 0xFF) > ((p >> 16) & 0xFF));  // more blue than red
    }
    EXPECT_EQ(text_seen, c.tag_text_on_top) << c.name;
  }
}

TEST_F(BoxDrawTest, DecorationsByMode) {
  const canvas::Image image = surface_.snapshot();
  const std::vector<DetectionGroup> areas = {{{det(0)}, {20, 60, 40, 80}}, {{det(0)}, {60, 20, 80, 40}}};
  struct Case {
    const char* name;
    bool inverse;
    bool wall_in_path;
    canvas::Rect wall_bounds;
    std::vector<std::size_t> pick_order;  // empty: no captions chosen
    std::vector<std::size_t> painted;
  } cases[] = {
      // The grown areas' union: half the 2-px stroke beyond each edge.
      {"regular: wall in the areas, captions by top edge, drawn in list order",
       false,
       true,
       {19, 19, 81, 81},
       {1, 0},
       {0, 1}},
      {"inverse: wall over the whole frame, never a caption", true, false, {0, 0, 200, 200}, {}, {}},
  };
  for (const Case& c : cases) {
    bool wall_in_path = false;
    canvas::Rect wall_bounds{};
    std::vector<std::size_t> pick_order;
    std::vector<std::size_t> painted;
    BoxDecorations decorations{[&](const canvas::Path* path, const canvas::Rect& bounds) -> Result<void, GeneralError> {
                                 wall_in_path = path != nullptr;
                                 wall_bounds = bounds;
                                 return {};
                               },
                               [&](const std::vector<std::size_t>& order) { pick_order = order; },
                               [&](std::size_t i) -> Result<void, GeneralError> {
                                 painted.push_back(i);
                                 return {};
                               }};
    ASSERT_TRUE(paint_box_censor(labels(), fonts_, surface_.canvas(), image, areas, c.inverse, effect_, decorations))
        << c.name;
    EXPECT_EQ(wall_in_path, c.wall_in_path) << c.name;
    EXPECT_EQ(wall_bounds.left, c.wall_bounds.left) << c.name;
    EXPECT_EQ(wall_bounds.top, c.wall_bounds.top) << c.name;
    EXPECT_EQ(wall_bounds.right, c.wall_bounds.right) << c.name;
    EXPECT_EQ(wall_bounds.bottom, c.wall_bounds.bottom) << c.name;
    EXPECT_EQ(pick_order, c.pick_order) << c.name;
    EXPECT_EQ(painted, c.painted) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::censoring
