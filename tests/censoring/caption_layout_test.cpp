// Caption layouts: one line, and two to five lines of balanced width.

#include <gtest/gtest.h>

#include "canvas/font_registry.hpp"
#include "censoring/caption_layout.hpp"

namespace tessaly::censoring {
namespace {

// Wraps caption texts at one fixed font size and checks the layouts that come out: their number,
// line texts, widths and aspect ratios. The tests hand a string to prepare, which fills a config
// entry and runs it through prepare_caption; the layout at index k is expected to hold k + 1
// lines.
class CaptionLayoutTest : public ::testing::Test {
 protected:
  CaptionLayoutTest() : font_(canvas::FontRegistry::with_default_typeface()->fallback_typeface(), 227) {}

  // The chance of 0.7 is there so that OneWordOneLayout can show that it is not carried over into
  // the prepared caption.
  PreparedCaption prepare(std::string text) {
    config::CaptionEntry entry;
    entry.value = std::move(text);
    entry.on_content = {4, 5};
    entry.chance = 0.7f;
    const canvas::FontMetrics m = font_.metrics();
    return prepare_caption(entry, font_, caption_font_metrics(font_, m.descent - m.ascent + m.leading));
  }

  canvas::Font font_;
};

TEST_F(CaptionLayoutTest, OneWordOneLayout) {
  const PreparedCaption c = prepare("censored");
  ASSERT_EQ(c.layouts.size(), 1u);
  EXPECT_EQ(c.layouts[0]->lines, (std::vector<std::string>{"censored"}));
  EXPECT_NEAR(c.layouts[0]->width, measured_width(font_, "censored"), 1e-3);
  EXPECT_GT(c.layouts[0]->aspect_ratio, 2.0f);
  EXPECT_EQ(c.content_kinds, (std::vector<std::int32_t>{4, 5}));
  EXPECT_EQ(c.chance, 0.0f) << "the chance is set later";
}

TEST_F(CaptionLayoutTest, WordsGiveOneLayoutPerLineCountUpToFive) {
  const PreparedCaption ab = prepare("a b");
  ASSERT_EQ(ab.layouts.size(), 2u);
  EXPECT_EQ(ab.layouts[1]->lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_LT(ab.layouts[1]->aspect_ratio, ab.layouts[0]->aspect_ratio) << "two lines are taller";

  const PreparedCaption seven = prepare("one two three four five six seven");
  ASSERT_EQ(seven.layouts.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(seven.layouts[k]->lines.size(), k + 1);
}

TEST_F(CaptionLayoutTest, DoubleSpacesKeepAnEmptyPiece) {
  const PreparedCaption c = prepare("a  b");
  // Each single space splits, so two in a row give three pieces, the middle one empty, and so
  // layouts of up to three lines.
  ASSERT_EQ(c.layouts.size(), 3u);
  EXPECT_EQ(c.layouts[2]->lines, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(c.layouts[2]->line_widths[1], 0.0f);
}

TEST_F(CaptionLayoutTest, LinesBalanceTheirWidths) {
  // The last line is fitted first, to half of the whole less a space: "cc dd" comes closer than "dd"
  // or "bb cc dd".
  const PreparedCaption d = prepare("a bb cc dd");
  // With characters taken as equally wide, the target is (10 − 1) / 2 = 4.5: "cc dd" has 5, "dd" 2
  // and "bb cc dd" 8.
  EXPECT_EQ(d.layouts[1]->lines, (std::vector<std::string>{"a bb", "cc dd"}));
}

}  // namespace
}  // namespace tessaly::censoring
