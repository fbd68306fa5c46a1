// A shape drawn again (as text is, frame after frame) gives the pixels of a first drawing, however the
// draw before it differed: its place, its pen, its blur or its clip.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/kept_memory.hpp"
#include "canvas/lru_cache.hpp"

#include "canvas/canvas.hpp"
#include "canvas/surface.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::make_surface;

// Twelve small rings in a row: a shape of many curves, like a word's outlines.
Path rings() {
  Path p;
  for (int i = 0; i < 12; ++i) p.add_oval(Rect::from_xywh(6.0f + 9.5f * static_cast<float>(i), 20.3f, 7.5f, 11));
  return p;
}

struct Draw {
  Matrix ctm;
  float stroke_width = 0;
  PaintStyle style = PaintStyle::StrokeAndFill;
  bool anti_alias = true;
  float blur = 0;
  std::optional<Rect> clip = std::nullopt;
  StrokeJoin join = StrokeJoin::Miter;
};

std::vector<Pixel> draw(const Draw& d) {
  Surface surface = make_surface(128, 48);
  surface.canvas().clear({1, 1, 1, 1});
  Canvas& canvas = surface.canvas();
  canvas.save();
  if (d.clip) canvas.clip_rect(*d.clip);
  canvas.concat(d.ctm);
  Paint paint;
  paint.color = {0.1f, 0.2f, 0.7f, 0.6f};
  paint.style = d.style;
  paint.stroke_width = d.stroke_width;
  paint.stroke_join = d.join;
  paint.anti_alias = d.anti_alias;
  if (d.blur > 0) paint.mask_filter = MaskFilter::blur(d.blur);
  canvas.draw_path(rings(), paint);
  canvas.restore();
  std::vector<Pixel> out;
  for (std::int32_t y = 0; y < surface.height(); ++y)
    for (std::int32_t x = 0; x < surface.width(); ++x) out.push_back(surface.pixel(x, y));
  return out;
}

// On a thread of its own with a memory of its own, which has drawn nothing before.
std::vector<Pixel> draw_first(const Draw& d) {
  std::vector<Pixel> out;
  std::thread([&] {
    KeptMemory own;  // nothing kept from the draws before
    const KeptMemory::Use use(&own);
    out = draw(d);
  }).join();
  return out;
}

TEST(CoverageCacheTest, ADrawAfterAnotherGivesThePixelsOfAFirstDrawing) {
  const Draw base{.ctm = Matrix::translate(0.5f, 0), .stroke_width = 1.5f};
  struct Case {
    std::string name;
    Draw next;
  };
  const std::vector<Case> cases = {
      {"the same draw", base},
      {"moved by a quarter pixel", {.ctm = Matrix::translate(0.75f, 0), .stroke_width = 1.5f}},
      {"moved by whole pixels", {.ctm = Matrix::translate(1.5f, 3), .stroke_width = 1.5f}},
      {"scaled", {.ctm = Matrix::scale(1.1f, 1), .stroke_width = 1.5f}},
      {"a wider pen", {.ctm = base.ctm, .stroke_width = 3}},
      {"round joins", {.ctm = base.ctm, .stroke_width = 1.5f, .join = StrokeJoin::Round}},
      {"a hairline", {.ctm = base.ctm, .stroke_width = 0}},
      {"the pen alone", {.ctm = base.ctm, .stroke_width = 1.5f, .style = PaintStyle::Stroke}},
      {"aliased", {.ctm = base.ctm, .stroke_width = 1.5f, .anti_alias = false}},
      {"blurred", {.ctm = base.ctm, .stroke_width = 1.5f, .blur = 2}},
      {"clipped", {.ctm = base.ctm, .stroke_width = 1.5f, .clip = Rect{0, 0, 64, 48}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice: a shape is kept once it has been drawn before.
    (void)draw(base);
    (void)draw(base);
    const std::vector<Pixel> again = draw(c.next);
    const std::vector<Pixel> first = draw_first(c.next);
    ASSERT_EQ(again.size(), first.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < again.size(); ++i) differing += again[i] != first[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u);
  }
}

// A widely blurred shape of few verbs (a feathered area) is kept for the draws after it: the same draw
// again takes it, and any other draw (moved, turned, clipped, blurred otherwise, another pen) still gives
// the pixels of a first drawing.
TEST(CoverageCacheTest, TheLastWidelyBlurredShapeIsTakenAgainOnlyByTheSameDraw) {
  struct Feathered {
    Matrix ctm;
    float blur = 30;
    std::optional<Rect> clip = std::nullopt;
    PaintStyle style = PaintStyle::Fill;
  };
  const auto draw_feathered = [](const Feathered& d) {
    Surface surface = make_surface(160, 120);
    surface.canvas().clear({1, 1, 1, 1});
    Canvas& canvas = surface.canvas();
    if (d.clip) canvas.clip_rect(*d.clip);
    canvas.concat(d.ctm);
    Paint paint;
    paint.color = {0.1f, 0.2f, 0.7f, 0.8f};
    paint.anti_alias = true;
    paint.style = d.style;
    paint.stroke_width = 6;
    paint.mask_filter = MaskFilter::blur(d.blur);
    Path area;
    area.add_round_rect({40.5f, 30.25f, 110, 95}, 12, 12);
    canvas.draw_path(area, paint);
    std::vector<Pixel> out;
    for (std::int32_t y = 0; y < surface.height(); ++y)
      for (std::int32_t x = 0; x < surface.width(); ++x) out.push_back(surface.pixel(x, y));
    return out;
  };
  const Feathered base{.ctm = Matrix::translate(0.5f, 0)};
  struct Case {
    std::string name;
    Feathered next;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the same draw", base, true},
      {"moved by a quarter pixel", {.ctm = Matrix::translate(0.75f, 0)}, false},
      {"turned", {.ctm = Matrix::rotate_deg(5, 80, 60)}, false},
      {"blurred less", {.ctm = base.ctm, .blur = 26}, false},
      {"clipped", {.ctm = base.ctm, .clip = Rect{0, 0, 90, 120}}, false},
      {"stroked as well", {.ctm = base.ctm, .style = PaintStyle::StrokeAndFill}, false},
  };
  KeptMemory memory;
  const KeptMemory::Use use(&memory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)draw_feathered(base);
    const std::uint64_t hits = coverage_cache_counts().last_blurred.hits;
    const std::vector<Pixel> again = draw_feathered(c.next);
    EXPECT_EQ(coverage_cache_counts().last_blurred.hits - hits, c.taken ? 1u : 0u);
    std::vector<Pixel> first;
    std::thread([&] {
      KeptMemory own;
      const KeptMemory::Use fresh(&own);
      first = draw_feathered(c.next);
    }).join();
    ASSERT_EQ(again.size(), first.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < again.size(); ++i) differing += again[i] != first[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
}  // namespace tessaly::canvas
