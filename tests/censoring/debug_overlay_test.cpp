// Debug overlays: section colours, labels and fill alpha, the logo's place and opacity, the text size
// floor, how lines stack from their anchors, how a line wider than the canvas wraps, and texts and the logo
// kept apart at every canvas size.

#include "censoring/debug_overlay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "frame_fixture.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;

// The white fill, mostly covering the pixel (the outline under it is black).
bool is_fill_white(Rgba c) { return c.r >= 160 && c.g >= 160 && c.b >= 160; }

TEST(DebugOverlayTest, FiveSectionsCycleRedGreenBlueWithCentredNumberedLabels) {
  canvas::Surface surface = canvas::test::make_surface(500, 60);
  DebugOverlay overlay;
  overlay.show_sections = true;
  for (int i = 0; i < 5; ++i) overlay.sections.push_back(canvas::Rect::from_xywh(100.0f * i, 0, 100, 60));
  ASSERT_TRUE(paint_debug_entries(overlay, surface.canvas(), test_fonts(), std::nullopt).has_value());
  write_artifact(surface.snapshot(), "overlay_sections");

  const canvas::Font font(canvas::noto_sans_typeface(test_fonts(), canvas::FontStyle::normal()), 14.4f);
  const Rgba fills[] = {{63, 0, 0, 63}, {0, 63, 0, 63}, {0, 0, 63, 63}, {63, 0, 0, 63}, {0, 63, 0, 63}};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The fill, at alpha 63 (0.25 truncated to a whole step), away from the label.
    EXPECT_TRUE(near(at(surface, 100 * i + 4, 4), fills[i], 1));
    // The label's fill pixels are the full section colour, and span the width of "Section i + 1"
    // centred in the section.
    int left = 1000, right = -1;
    for (int y = 15; y < 45; ++y) {
      for (int x = 100 * i; x < 100 * i + 100; ++x) {
        const Rgba c = at(surface, x, y);
        const Rgba full{fills[i].r ? 255 : 0, fills[i].g ? 255 : 0, fills[i].b ? 255 : 0, 255};
        if (near(c, full, 3)) left = std::min(left, x), right = std::max(right, x);
      }
    }
    ASSERT_GE(right, left);
    const canvas::TextMeasure m = font.measure_text(fmt::format("Section {}", i + 1));
    EXPECT_NEAR(right + 1 - left, m.bounds.width(), 3.0);
    EXPECT_NEAR((left + right + 1) / 2.0, 100 * i + 50, 2.0);
  }
}

TEST(DebugOverlayTest, TheLogoIs80By80AtTheTopRightWithAlpha153) {
  canvas::Surface surface = canvas::test::make_surface(1920, 1080);
  DebugOverlay overlay;
  overlay.show_logo = true;
  ASSERT_TRUE(product_logo().has_value());
  ASSERT_EQ(product_logo()->width(), 400);
  ASSERT_EQ(product_logo()->height(), 400);
  ASSERT_TRUE(paint_debug_entries(overlay, surface.canvas(), test_fonts(), product_logo()).has_value());
  write_artifact(surface.snapshot(), "overlay_logo");

  // The logo's dark ground (24, 32, 40) at 153 / 255, premultiplied.
  const Rgba ground{14, 19, 24, 153};
  EXPECT_TRUE(near(at(surface, 1818, 64), ground, 1)) << "left edge";
  EXPECT_TRUE(near(at(surface, 1893, 64), ground, 1)) << "right edge";
  EXPECT_TRUE(near(at(surface, 1856, 26), ground, 1)) << "top edge";
  EXPECT_TRUE(near(at(surface, 1856, 101), ground, 1)) << "bottom edge";
  for (auto [x, y] : {std::pair{1815, 64}, {1896, 64}, {1856, 23}, {1856, 104}, {1000, 500}})
    EXPECT_EQ(at(surface, x, y).a, 0) << x << ", " << y;
}

TEST(DebugOverlayTest, WithoutTheLogoTheCallFailsAfterTheSectionsAndDrawsNoText) {
  canvas::Surface surface = canvas::test::make_surface(200, 100);
  DebugOverlay overlay;
  overlay.show_logo = true;
  overlay.show_sections = true;
  overlay.sections = {{0, 0, 50, 50}};
  overlay.entries = {{"IIIIIIII", DebugEntryAnchor::BottomLeft}};
  const auto undecodable = decode_logo(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 1, 2, 3});
  EXPECT_FALSE(undecodable.has_value());
  auto done = paint_debug_entries(overlay, surface.canvas(), test_fonts(), undecodable);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Logo image could not be loaded");
  EXPECT_TRUE(near(at(surface, 2, 2), {63, 0, 0, 63}, 1));  // the section stays
  for (int y = 50; y < 100; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_EQ(at(surface, x, y).a, 0) << x << ", " << y;
}

TEST(DebugOverlayTest, TextIsNeverSmallerThan5) {
  // At s = 0.2 the default 14.4 would be 2.88: it is drawn at 5, exactly as a size of 25 × 0.2.
  auto draw = [](float font_size) {
    canvas::Surface surface = canvas::test::make_surface(120, 40);
    DebugOverlay overlay;
    overlay.scale = 0.2f;
    overlay.font_size = font_size;
    overlay.entries = {{"Frame 12 ms", DebugEntryAnchor::TopLeft}};
    EXPECT_TRUE(paint_debug_entries(overlay, surface.canvas(), test_fonts(), std::nullopt).has_value());
    return surface.snapshot();
  };
  const canvas::Image at_floor = draw(14.4f), at_five = draw(25.0f), at_six = draw(30.0f);
  EXPECT_TRUE(std::ranges::equal(at_floor.pixels(), at_five.pixels()));
  EXPECT_FALSE(std::ranges::equal(at_floor.pixels(), at_six.pixels()));
}

// The bottom rows of white fill in columns [x0, x1): one per line crossing them, top to bottom.
std::vector<int> fill_bottoms(canvas::Surface& surface, int x0, int x1) {
  std::vector<int> bottoms;
  bool inside_prev = false;
  for (int y = 0; y <= surface.height(); ++y) {
    bool inside = false;
    for (int x = x0; y < surface.height() && x < x1; ++x) inside = inside || is_fill_white(at(surface, x, y));
    if (inside_prev && !inside) bottoms.push_back(y - 1);
    inside_prev = inside;
  }
  return bottoms;
}

TEST(DebugOverlayTest, LinesStackFromTheirAnchorFirstEntryOutermost) {
  const canvas::Font font(canvas::noto_sans_typeface(test_fonts(), canvas::FontStyle::normal()), 14.4f);
  const canvas::TextMeasure n = font.measure_text("N");
  const float nh = n.bounds.height(), m = 9.5f, step = nh + m;
  const int w = 400, h = 200;
  const struct {
    const char* name;
    DebugEntryAnchor anchor;
    float first_baseline;
    float second_baseline;
    int x_both;  // a column of both lines ("I" and "IIIIIIII")
    int x_second;
  } cases[] = {
      {"top_left", DebugEntryAnchor::TopLeft, m + nh, m + nh + step, 11, 40},
      {"bottom_left", DebugEntryAnchor::BottomLeft, h - m, h - m - step, 11, 40},
      {"center", DebugEntryAnchor::Center, h / 2.0f - m, h / 2.0f - m - step, 0, 0},
      {"bottom_right", DebugEntryAnchor::BottomRight, h - m, h - m - step, w - 11, w - 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    canvas::Surface surface = canvas::test::make_surface(w, h);
    DebugOverlay overlay;
    overlay.entries = {{"I", c.anchor}, {"IIIIIIII", c.anchor}};
    ASSERT_TRUE(paint_debug_entries(overlay, surface.canvas(), test_fonts(), std::nullopt).has_value());
    write_artifact(surface.snapshot(), std::string("overlay_lines_") + c.name);
    // "I" stands on the baseline: its fill ends in the row above it.
    const int both = c.x_both ? c.x_both : w / 2;
    const auto bottoms = fill_bottoms(surface, both - 1, both + 2);
    ASSERT_EQ(bottoms.size(), 2u);
    const float upper = std::min(c.first_baseline, c.second_baseline),
                lower = std::max(c.first_baseline, c.second_baseline);
    EXPECT_NEAR(bottoms[0] + 1, upper, 1.0);
    EXPECT_NEAR(bottoms[1] + 1, lower, 1.0);
    if (c.x_second) {
      const auto second = fill_bottoms(surface, c.x_second - 1, c.x_second + 2);
      ASSERT_EQ(second.size(), 1u);
      EXPECT_NEAR(second[0] + 1, c.second_baseline, 1.0);
    }
  }
}

// The lines of white fill, top to bottom: each a run of rows holding fill, with its leftmost and rightmost
// fill column.
struct FillLine {
  int top, bottom, left, right;
};
std::vector<FillLine> fill_lines(canvas::Surface& surface) {
  std::vector<FillLine> lines;
  bool inside_prev = false;
  for (int y = 0; y < surface.height(); ++y) {
    int left = surface.width(), right = -1;
    for (int x = 0; x < surface.width(); ++x)
      if (is_fill_white(at(surface, x, y))) left = std::min(left, x), right = std::max(right, x);
    const bool inside = right >= 0;
    if (inside && !inside_prev) lines.push_back({y, y, left, right});
    if (inside) {
      auto& l = lines.back();
      l.bottom = y;
      l.left = std::min(l.left, left);
      l.right = std::max(l.right, right);
    }
    inside_prev = inside;
  }
  return lines;
}

// A line wider than the canvas between its margins (a model's status on a small window) is wrapped at its
// spaces, a word wider than that between its letters; the lines keep their anchor and read from the top.
TEST(DebugOverlayTest, ALineWiderThanTheCanvasWrapsInsideItsMargins) {
  const canvas::Font font(canvas::noto_sans_typeface(test_fonts(), canvas::FontStyle::normal()), 14.4f);
  const int w = 220, h = 240;
  const float m = 9.5f;
  const std::string status = "There was an error reading the bytes of the active ML model";
  const std::string path = "/home/someone/.config/Tessaly/ml_models/1234567890.onnx";
  ASSERT_GT(font.measure_text(status).bounds.width(), w);
  const struct {
    const char* name;
    DebugEntryAnchor anchor;
    std::string text;
  } cases[] = {
      {"centre", DebugEntryAnchor::Center, status},
      {"bottom right", DebugEntryAnchor::BottomRight, status},
      {"top left", DebugEntryAnchor::TopLeft, status},
      {"one word, centre", DebugEntryAnchor::Center, path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    canvas::Surface surface = canvas::test::make_surface(w, h);
    DebugOverlay overlay;
    overlay.entries = {{c.text, c.anchor}};
    ASSERT_TRUE(paint_debug_entries(overlay, surface.canvas(), test_fonts(), std::nullopt).has_value());
    write_artifact(surface.snapshot(), std::string("overlay_wrapped_") + c.name);
    const auto lines = fill_lines(surface);
    ASSERT_GE(lines.size(), 3u);
    for (const auto& l : lines) {
      EXPECT_GE(l.left, m - 2) << "a line cut at the left, rows " << l.top << "-" << l.bottom;
      EXPECT_LE(l.right, w - m + 1) << "a line cut at the right, rows " << l.top << "-" << l.bottom;
    }
    // The lines stay where their anchor puts them: the last one on the group's first baseline, or the first.
    if (c.anchor == DebugEntryAnchor::Center) {
      EXPECT_NEAR(lines.back().bottom + 1, h / 2.0f - m, 1.0);
    }
    if (c.anchor == DebugEntryAnchor::BottomRight) {
      EXPECT_NEAR(lines.back().bottom + 1, h - m, 1.0);
    }
    if (c.anchor == DebugEntryAnchor::TopLeft) {
      EXPECT_NEAR(lines.front().top, m, 2.0);
    }
  }

  // A wide word, then a narrow one that no longer fits beside it: the wide one is the upper line, also where
  // lines stack upwards.
  const auto width = [&](const std::string& t) { return font.measure_text(t).bounds.width(); };
  std::string wide = "W", narrow = "I";
  while (width(wide + "W") <= w - 2 * m) wide += "W";
  while (width(wide + " " + narrow) <= w - 2 * m) narrow += "I";
  for (const auto anchor : {DebugEntryAnchor::Center, DebugEntryAnchor::BottomLeft, DebugEntryAnchor::TopLeft}) {
    canvas::Surface surface = canvas::test::make_surface(w, h);
    DebugOverlay overlay;
    overlay.entries = {{wide + " " + narrow, anchor}};
    ASSERT_TRUE(paint_debug_entries(overlay, surface.canvas(), test_fonts(), std::nullopt).has_value());
    const auto lines = fill_lines(surface);
    ASSERT_EQ(lines.size(), 2u) << static_cast<int>(anchor);
    EXPECT_GT(lines[0].right - lines[0].left, 5 * (lines[1].right - lines[1].left)) << static_cast<int>(anchor);
  }
}

// The cover of a window whose model cannot load, alone and with every overlay text on, on canvases from a
// monitor down to a few pixels: the model's status is always drawn whole, no text runs into another
// group's, and the logo lies over no text. Drawn, the logo changes no pixel in the box of the text's ink
// (at 300 × 200 it once lay over the end of the status's first line). A monitor and a common window keep
// every text and the logo.
TEST(DebugOverlayTest, TextsAndTheLogoNeverOverlapAtAnySize) {
  using A = DebugEntryAnchor;
  const std::string status = "There was an error reading the bytes of the active ML model";
  const std::vector<DebugEntry> cover = {{"ALT + SHIFT + E to exit", A::BottomRight}, {status, A::Center}};
  std::vector<DebugEntry> every = cover;
  for (const char* line :
       {"FPS: 59.9", "FPS (1% Low): 41.2", "Latency: 12.3ms", "Latency (1% High): 20.1ms",
        "Capture Delta: 16.7ms | Queue Age: 0.4ms", "Capture Delta (1% High): 33.4ms | Queue Age (1% High): 1.2ms",
        "Sections: Wait: 10.0ms (50%) | Paint: 10.0ms (50%)",
        "Sections (1% High): Wait: 20.0ms (50%) | Paint: 20.0ms (50%)"})
    every.push_back({line, A::TopLeft});
  for (const char* line : {"VRAM: 0.0 MB", "RAM: 412.5 MB", "GPU Compute: 0.0%", "GPU Render: 0.0%", "CPU: 31.0%"})
    every.push_back({line, A::BottomLeft});
  const struct {
    const char* name;
    const std::vector<DebugEntry>& entries;
    float scale;
  } sets[] = {{"cover", cover, 1.0f}, {"every text", every, 1.0f}, {"cover at 2x", cover, 2.0f}};
  const std::pair<int, int> sizes[] = {{1920, 1080}, {640, 480}, {400, 300}, {300, 200}, {220, 160}, {160, 120},
                                       {120, 80},    {80, 60},   {40, 30},   {12, 12},   {1, 1}};
  for (const auto& set : sets) {
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(fmt::format("{}, {} x {}", set.name, w, h));
      DebugOverlay overlay;
      overlay.entries = set.entries;
      overlay.scale = set.scale;
      overlay.show_logo = true;
      const DebugLayout layout =
          layout_debug_entries(overlay, static_cast<float>(w), static_cast<float>(h), test_fonts(), product_logo());
      std::vector<const DebugLine*> centre_lines;
      for (const DebugLine& line : layout.lines)
        if (line.anchor == A::Center) centre_lines.push_back(&line);
      std::ranges::sort(centre_lines, {}, &DebugLine::baseline);
      std::string centre;
      for (const DebugLine* line : centre_lines) centre += line->text;
      std::string words = status;
      std::erase(words, ' ');
      std::erase(centre, ' ');
      EXPECT_EQ(centre, words) << "the status is drawn whole";
      for (std::size_t i = 0; i < layout.lines.size(); ++i) {
        const DebugLine& a = layout.lines[i];
        if (layout.logo) {
          EXPECT_FALSE(layout.logo->intersect(a.reach)) << "the logo over \"" << a.text << '"';
        }
        for (std::size_t j = i + 1; j < layout.lines.size(); ++j) {
          const DebugLine& b = layout.lines[j];
          if (a.anchor != b.anchor) {
            EXPECT_FALSE(a.reach.intersect(b.reach)) << '"' << a.text << "\" over \"" << b.text << '"';
          }
        }
      }
      if (w >= 640 && set.scale == 1.0f) {
        EXPECT_TRUE(layout.logo.has_value());
        EXPECT_EQ(layout.lines.size(), set.entries.size()) << "every entry on one line of its own";
      }

      // The pixels: the texts alone, then with the logo; where the two differ is the logo.
      auto paint = [&](bool logo) {
        canvas::Surface surface = canvas::test::make_surface(w, h);
        DebugOverlay o = overlay;
        o.show_logo = logo;
        EXPECT_TRUE(paint_debug_entries(o, surface.canvas(), test_fonts(), product_logo()).has_value());
        return surface;
      };
      canvas::Surface texts = paint(false), whole = paint(true);
      int left = w, top = h, right = -1, bottom = -1;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if (at(texts, x, y) != at(whole, x, y))
            left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
      int under_logo = 0;
      for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) under_logo += at(texts, x, y).a > 0 ? 1 : 0;
      EXPECT_EQ(under_logo, 0) << "text pixels in the logo's box " << left << ", " << top << " - " << right << ", "
                               << bottom;
      if (w == 300 && set.scale == 1.0f) write_artifact(whole.snapshot(), std::string("overlay_apart_") + set.name);
    }
  }
}

}  // namespace
}  // namespace tessaly::censoring
