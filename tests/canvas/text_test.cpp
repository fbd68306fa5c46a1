// Typefaces, shaping and measurement, text drawing, and the font registry with its style matching.

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "../support/read_file.hpp"
#include "canvas/font_registry.hpp"
#include "canvas/surface.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using tessaly::testing::read_bytes;

// The registry is local and gone on return, so the face must live on through the pointer alone.
// The check is EXPECT rather than ASSERT because ASSERT macros return without a value and so
// compile only in void functions.
TypefacePtr default_typeface() {
  auto registry = FontRegistry::with_default_typeface();
  EXPECT_TRUE(registry);
  return registry->fallback_typeface();
}

// Other faces of the installed Noto Sans family, for matching within a family.
std::optional<TypefacePtr> system_face(const char* file) {
  const std::filesystem::path path = std::filesystem::path("/usr/share/fonts/truetype/noto") / file;
  if (!std::filesystem::exists(path)) return std::nullopt;
  // A file that is there but does not parse gives the same nullopt as a missing one, so callers
  // skip their remaining checks in both cases.
  auto typeface = typeface_from_data(read_bytes(path));
  if (!typeface) return std::nullopt;
  return *typeface;
}

TEST(TypefaceTest, EmbeddedFontIsNotoSansRegular) {
  const TypefacePtr t = default_typeface();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->family_name(), "Noto Sans");
  EXPECT_EQ(t->style(), FontStyle::normal());
  EXPECT_GT(t->metrics().units_per_em, 0);
  EXPECT_GT(t->metrics().cap_height, 0);
  // A floor on the byte count rather than an exact size, so a font file of another length still
  // passes.
  EXPECT_GT(embedded_default_font().size(), 100000u);
}

TEST(TypefaceTest, BytesThatAreNoFontFail) {
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5};
  auto result = typeface_from_data(junk);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to create typeface from data");
  // Empty input takes the error path as well, instead of giving a face without glyphs.
  EXPECT_FALSE(typeface_from_data({}));
}

// At size 100 one unit is a hundredth of the font size, so the tolerances read as percentages.
// Bounds are relative to the pen's start on the baseline, with y growing downward.
TEST(FontTest, MeasureTextGivesAdvanceAndInkBounds) {
  const Font font(default_typeface(), 100);
  const TextMeasure x = font.measure_text("x");
  EXPECT_GT(x.advance, 0);
  EXPECT_LT(x.bounds.top, 0) << "ink above the baseline is negative";
  EXPECT_NEAR(x.bounds.bottom, 0, 1.0) << "x has no descender";
  // The top of the ink is negative, so it is negated before it is compared with the positive
  // x-height.
  EXPECT_NEAR(-x.bounds.top, font.metrics().x_height, 2.0);
  const TextMeasure n = font.measure_text("N");
  EXPECT_NEAR(n.bounds.height(), font.metrics().cap_height, 1.0);
  const TextMeasure g = font.measure_text("g");
  EXPECT_GT(g.bounds.bottom, 5) << "descender";
  // Advances add up along the line, and everything scales with the size.
  const TextMeasure ll = font.measure_text("ll");
  // Twice the single advance holds only while the shaper puts no kerning between two l's; another
  // pair of letters could break this check.
  EXPECT_NEAR(ll.advance, 2 * font.measure_text("l").advance, 0.01);
  const TextMeasure half = Font(default_typeface(), 50).measure_text("N");
  EXPECT_NEAR(half.advance * 2, n.advance, 0.01);
  EXPECT_NEAR(half.bounds.height() * 2, n.bounds.height(), 0.01);
}

// Advance and ink are separate results: a space moves the pen but has empty bounds and an empty
// path, while the empty string has neither advance nor ink.
TEST(FontTest, BlankAndEmptyTextHaveNoInk) {
  const Font font(default_typeface(), 40);
  const TextMeasure empty = font.measure_text("");
  EXPECT_EQ(empty.advance, 0);
  EXPECT_TRUE(empty.bounds.is_empty());
  const TextMeasure space = font.measure_text(" ");
  EXPECT_GT(space.advance, 0);
  EXPECT_TRUE(space.bounds.is_empty());
  EXPECT_TRUE(font.text_path(" ", 0, 0).is_empty());
  // Invalid UTF-8 still shapes (as replacement glyphs) without failing.
  EXPECT_GT(font.measure_text("a\xff\xfe"
                              "b")
                .advance,
            font.measure_text("ab").advance);
}

// Ascent and descent are signed positions with y down, so ascent is below zero; cap height and
// x-height are plain positive heights.
TEST(FontTest, MetricsFollowTheCanvasConvention) {
  const FontMetrics m = Font(default_typeface(), 20).metrics();
  EXPECT_LT(m.ascent, 0);
  EXPECT_GT(m.descent, 0);
  EXPECT_GT(m.cap_height, m.x_height);
}

// Draws a line with a descender and a comma, then scans the whole surface to show that measuring
// and drawing agree on where the ink lies.
TEST(FontTest, DrawnTextStaysInsideItsMeasuredBounds) {
  const Font font(default_typeface(), 30);
  auto surface = Surface::make(160, 60);
  Paint p;
  p.color = Color4f::white();
  const char* text = "Hello, g!";
  surface->canvas().draw_text(text, 10, 40, font, p);
  const TextMeasure m = font.measure_text(text);
  // Measured bounds start from the pen position, so they are shifted by the same (10, 40) that
  // draw_text was given. The extra pixel on each side leaves room for partly covered edge pixels.
  const Rect ink = m.bounds.offset(10, 40).outset(1, 1);
  int inked = 0;
  for (std::int32_t y = 0; y < 60; ++y) {
    for (std::int32_t x = 0; x < 160; ++x) {
      if (pixel_a(surface->pixel(x, y)) == 0) continue;
      ++inked;
      // Pixel centres are tested, so pixel 12 stands for 12.5.
      ASSERT_TRUE(ink.contains(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f)) << x << "," << y;
    }
  }
  // Without this floor, text that drew nothing would pass, since the loop skips blank pixels.
  EXPECT_GT(inked, 100);
}

// A style is written as weight, width, slant, and the expected value is an index into the faces on
// offer. For example, condensed at weight 400 loses to bold at width 5, although its weight is
// exact and bold's is 300 off.
TEST(FontStyleMatchTest, CssRulesTable) {
  constexpr FontStyle light{300, 5, FontSlant::Upright};
  constexpr FontStyle semibold{600, 5, FontSlant::Upright};
  constexpr FontStyle regular{400, 5, FontSlant::Upright};
  constexpr FontStyle bold{700, 5, FontSlant::Upright};
  constexpr FontStyle italic{400, 5, FontSlant::Italic};
  constexpr FontStyle oblique{400, 5, FontSlant::Oblique};
  constexpr FontStyle condensed{400, 3, FontSlant::Upright};
  struct Case {
    std::vector<FontStyle> have;
    FontStyle want;
    std::size_t expected;
  };
  const Case cases[] = {
      {{light, semibold}, regular, 0},  // 300 scores 500 + 300, 600 scores 1000 − 600
      {{regular, bold}, bold, 1},
      {{bold, regular}, FontStyle{800, 5, FontSlant::Upright}, 0},  // heavier wanted: the heaviest below
      {{regular, bold}, FontStyle{200, 5, FontSlant::Upright}, 0},  // lighter wanted: the lightest above
      {{regular, italic}, italic, 1},
      {{regular, oblique}, italic, 1},  // oblique is closer to italic than upright is
      {{italic, oblique}, oblique, 1},
      {{bold, italic}, FontStyle{700, 5, FontSlant::Italic}, 0},  // a slant step weighs 256: less than 600 of weight
      {{bold, FontStyle{700, 5, FontSlant::Italic}}, FontStyle{700, 5, FontSlant::Italic}, 1},
      {{condensed, bold}, regular, 1},   // width outranks weight
      {{regular, regular}, regular, 0},  // ties keep the first
  };
  for (const Case& c : cases) {
    // The result is an optional index; comparing it with a plain number also fails when there is
    // no match at all.
    EXPECT_EQ(best_font_style_match(std::span<const FontStyle>(c.have), c.want), c.expected)
        << c.want.weight << "/" << static_cast<int>(c.want.slant);
  }
  EXPECT_FALSE(best_font_style_match(std::span<const FontStyle>(), regular));
}

TEST(FontRegistryTest, FindsTheBestFaceOfAFamilyElseTheFallback) {
  auto registry = FontRegistry::with_default_typeface();
  ASSERT_TRUE(registry);
  const TypefacePtr fallback = registry->fallback_typeface();
  ASSERT_NE(registry->family("Noto Sans"), nullptr);
  // The default face is both the fallback and the single registered member of its family.
  EXPECT_EQ(registry->family("Noto Sans")->size(), 1u);
  auto bold = system_face("NotoSans-Bold.ttf");
  if (!bold) GTEST_SKIP() << "Noto Sans Bold is not installed";
  registry->register_typeface(*bold);
  // Faces are compared as pointers, so the very object that was registered has to come back, not
  // just one of equal style.
  EXPECT_EQ(registry->find_typeface("Noto Sans", FontStyle::bold()), *bold);
  EXPECT_EQ(registry->find_typeface("Noto Sans", FontStyle::normal()), fallback);
  EXPECT_EQ(registry->find_typeface("noto sans", FontStyle::bold()), fallback) << "family names are case-sensitive";
  EXPECT_EQ(registry->find_typeface("Nowhere Sans", FontStyle::bold()), fallback);
  EXPECT_EQ(noto_sans_typeface(*registry, FontStyle::bold()), *bold);
}

TEST(FontRegistryTest, SameStyleReplacesAndOtherStylesAccumulate) {
  auto registry = FontRegistry::with_default_typeface();
  ASSERT_TRUE(registry);
  // Parsing the same bytes again gives a second object with the same family and style, which is
  // what makes replacement visible by pointer.
  auto again = typeface_from_data(embedded_default_font());
  ASSERT_TRUE(again);
  registry->register_typeface(*again);
  ASSERT_EQ(registry->family("Noto Sans")->size(), 1u);
  EXPECT_EQ(registry->family("Noto Sans")->front(), *again) << "the later face of the same style wins";
  auto italic = system_face("NotoSans-Italic.ttf");
  if (!italic) GTEST_SKIP() << "Noto Sans Italic is not installed";
  registry->register_typeface(*italic);
  // Italic differs from the regular face in slant, so it is added beside it and replaces nothing.
  EXPECT_EQ(registry->family("Noto Sans")->size(), 2u);
  EXPECT_EQ(typeface_for_family(*registry, "Noto Sans", FontStyle::italic()), *italic);
}

TEST(FontRegistryTest, ClearingFamiliesKeepsTheFallback) {
  auto registry = FontRegistry::with_default_typeface();
  ASSERT_TRUE(registry);
  // The fallback is held apart from the family table, so a lookup still returns a face when every
  // family is gone.
  registry->clear_families();
  EXPECT_EQ(registry->family_count(), 0u);
  EXPECT_EQ(registry->find_typeface("Noto Sans", FontStyle::normal()), registry->fallback_typeface());
}

}  // namespace
}  // namespace tessaly::canvas
