// The wall of text: word choice and angle kept per selection, the line lattice, colours, and bounded
// work and memory whatever the configuration.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "canvas/surface.hpp"
#include "censoring/wall_of_text.hpp"
#include "core/rng.hpp"
#include "painter_fixture.hpp"

namespace tessaly::censoring {
namespace {

using config::WallOfTextDrawMode;

config::CensorWallOfTextConfig wall_config(std::vector<std::string> words, WallOfTextDrawMode mode, std::uint32_t gap) {
  config::CensorWallOfTextConfig c;
  c.word_pool = std::move(words);
  c.draw_mode = mode;
  c.gap = gap;
  c.size = 2;
  c.line_height = 1.2f;
  c.angle = 30;
  c.color = config::Color(0xFF000000);
  return c;
}

WallOfTextLayout prepare(const config::CensorWallOfTextConfig& c, SelectionState& state, core::Rng& rng,
                         float avg = 1024) {
  auto layout = prepare_wall_of_text(rng, test::test_fonts(), c, state, avg, avg / 1024);
  EXPECT_TRUE(layout);
  return std::move(*layout);
}

TEST(WallOfTextTest, EmptyPoolDrawsNothing) {
  core::SeededRng rng(1);
  SelectionState state;
  EXPECT_FALSE(
      prepare_wall_of_text(rng, test::test_fonts(), wall_config({}, WallOfTextDrawMode::All, 1), state, 1024, 1));
}

TEST(WallOfTextTest, UnitTextIsTheWordsEachFollowedByTheGap) {
  core::SeededRng rng(7);
  SelectionState state;
  const WallOfTextLayout all = prepare(wall_config({"A", "B"}, WallOfTextDrawMode::All, 2), state, rng);
  EXPECT_EQ(all.words, (std::vector<std::string>{"A", "B"}));
  EXPECT_NEAR(all.unit_width, all.font.measure_text("A  B  ").advance, 0.01f) << "unit text \"A␣␣B␣␣\"";
  EXPECT_EQ(all.line_height, std::ceil(std::ceil(1024 / 100.0f * 2) * 1.2f));
}

TEST(WallOfTextTest, WordsAreChosenOnceAndKept) {
  const std::vector<std::string> pool = {"one", "two", "three", "four", "five"};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    core::SeededRng rng(seed);
    SelectionState single;
    const auto first = prepare(wall_config(pool, WallOfTextDrawMode::Single, 1), single, rng).words;
    ASSERT_EQ(first.size(), 1u);
    auto changed = wall_config({"other"}, WallOfTextDrawMode::Single, 1);
    EXPECT_EQ(prepare(changed, single, rng).words, first) << "a changed pool does not change the chosen text";

    SelectionState multiple;
    auto words = prepare(wall_config(pool, WallOfTextDrawMode::Multiple, 1), multiple, rng).words;
    ASSERT_GE(words.size(), 1u);
    ASSERT_LE(words.size(), pool.size());
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::unique(words.begin(), words.end()), words.end()) << "no word twice";
  }
}

TEST(WallOfTextTest, AngleSignIsDrawnOnce) {
  struct Case {
    const char* name;
    std::uint32_t draw;
    float stored;
  } cases[] = {{"u < 0.5: negative, stored as 330", 0, 330}, {"u ≥ 0.5: positive", 0xFFFFFFFF, 30}};
  for (const Case& c : cases) {
    // Single takes one more draw for the word; the second frame must take none (the script would run out).
    core::ScriptedRng rng({c.draw, 0});
    SelectionState state;
    const auto cfg = wall_config({"w"}, WallOfTextDrawMode::Single, 1);
    EXPECT_EQ(prepare(cfg, state, rng).angle, c.stored) << c.name;
    EXPECT_EQ(prepare(cfg, state, rng).angle, c.stored) << c.name;
    EXPECT_EQ(rng.remaining(), 0u) << c.name;
  }
}

TEST(WallOfTextTest, StaggerShiftsEachLineAlongItsDirection) {
  core::SeededRng rng(3);
  for (const std::uint32_t stagger : {0u, 3u}) {
    SelectionState state;
    auto cfg = wall_config({"word"}, WallOfTextDrawMode::All, 2);
    cfg.angle = 0;
    cfg.line_stagger = stagger;
    const WallOfTextLayout layout = prepare(cfg, state, rng);
    const auto lines = wall_of_text_lines(layout, {0, 0, 400, 300});
    ASSERT_GT(lines.size(), 3u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_NEAR(lines[i].centre.y - lines[i - 1].centre.y, layout.line_height, 1e-3);
      const float step = std::fmod(lines[i].along - lines[i - 1].along + 2 * layout.unit_width, layout.unit_width);
      const float expected = std::fmod(stagger * layout.space_advance, layout.unit_width);
      EXPECT_NEAR(std::fmin(std::fabs(step - expected), layout.unit_width - std::fabs(step - expected)), 0, 1e-2)
          << "stagger " << stagger << ", line " << i;
    }
  }
}

// A region of any finite size gets the lines that can cross a screen around its centre: as many as a
// screen-sized region needs, never a count beyond what a vector holds (a 1e30 region once gave one line).
TEST(WallOfTextTest, AHugeRegionGetsTheLinesAroundItsCentre) {
  core::SeededRng rng(5);
  SelectionState state;
  auto cfg = wall_config({"word"}, WallOfTextDrawMode::All, 2);
  cfg.angle = 0;
  const WallOfTextLayout layout = prepare(cfg, state, rng);
  const auto screen = wall_of_text_lines(layout, {-32768, -32768, 32768, 32768});
  for (const float half : {1e6f, 1e30f, std::numeric_limits<float>::max() / 4}) {
    const auto lines = wall_of_text_lines(layout, {-half, -half, half, half});
    ASSERT_FALSE(lines.empty()) << half;
    EXPECT_LE(lines.size(), screen.size() + 4) << half;
    const auto [low, high] = std::ranges::minmax(lines, {}, [](const WallLine& l) { return l.centre.y; });
    EXPECT_LE(low.centre.y, -32768) << half;
    EXPECT_GE(high.centre.y, 32768) << half;
  }
}

struct Counts {
  int inked = 0;    // pixels the text changed
  int off_hue = 0;  // changed pixels not on the line from white to the expected colour
};

// Pixels of a white surface the text touched, and how many of them are not a mix of white and `rgb`.
Counts count(canvas::Surface& s, std::uint32_t rgb) {
  Counts c;
  const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  for (int y = 0; y < s.height(); ++y) {
    for (int x = 0; x < s.width(); ++x) {
      const canvas::Pixel p = s.pixel(x, y);
      if (p == 0xFFFFFFFF) continue;
      ++c.inked;
      // White mixed with the colour by coverage a: channel = 255 − a × (255 − colour).
      const float a = (255.0f - canvas::pixel_g(p)) / std::fmax(255.0f - static_cast<float>(g), 1.0f);
      auto off = [&](int ch, int want) { return std::fabs(255 - a * (255 - want) - ch) > 24; };
      if (off(canvas::pixel_r(p), r) || off(canvas::pixel_b(p), b)) ++c.off_hue;
    }
  }
  return c;
}

TEST(WallOfTextTest, AutomaticColourShowsTheEffectImageWithoutStrokeOrShadow) {
  auto effect = *canvas::Surface::make(120, 80);
  effect.canvas().clear(canvas::Color4f::from_argb(0xFFFF0000));
  core::SeededRng rng(5);
  SelectionState state;
  auto cfg = wall_config({"Wall"}, WallOfTextDrawMode::All, 1);
  cfg.color = config::AutomaticColor{1.0f};
  cfg.stroke_size = 4;
  cfg.stroke_color = config::Color(0xFF00FF00);
  cfg.shadow = {3, config::Color(0xFF0000FF), 2, 2, 1};
  const WallOfTextLayout layout = prepare(cfg, state, rng, 100);
  EXPECT_EQ(layout.stroke_size, 0);
  EXPECT_FALSE(layout.shadow);

  auto target = *canvas::Surface::make(120, 80);
  target.canvas().clear(canvas::Color4f::white());
  ASSERT_TRUE(paint_wall_of_text(layout, nullptr, target.canvas(), effect.snapshot(), {0, 0, 120, 80}, 0));
  const Counts c = count(target, 0xFF0000);
  EXPECT_GT(c.inked, 200);
  EXPECT_EQ(c.off_hue, 0) << "letters show the red effect image, no green stroke, no blue shadow";
}

// A surface of 4 x 4 blocks that each differ from their neighbours, in colour and alpha, `seed` mixed in.
canvas::Surface varied(std::uint32_t seed) {
  auto s = *canvas::Surface::make(160, 120);
  for (int y = 0; y < 120; y += 4) {
    for (int x = 0; x < 160; x += 4) {
      canvas::Paint p;
      const auto v = static_cast<float>((x * 7 + y * 13 + static_cast<int>(seed) * 31) % 256) / 255.0f;
      p.color = {v, 1 - v, static_cast<float>(x) / 160, y < 60 ? 1.0f : 0.7f};
      s.canvas().draw_rect(canvas::Rect::from_xywh(static_cast<float>(x), static_cast<float>(y), 4, 4), p);
    }
  }
  return s;
}

// Draws the wall over `under` showing `effect`, its lines kept in `kept` when given; the pixels.
std::vector<canvas::Pixel> walled(const WallOfTextLayout& layout, const canvas::Rect& region, std::uint32_t under,
                                  const canvas::Image& effect, std::optional<KeptWallLines>* kept) {
  auto target = varied(under);
  EXPECT_TRUE(paint_wall_of_text(layout, nullptr, target.canvas(), effect, region, 0, kept));
  std::vector<canvas::Pixel> pixels;
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 160; ++x) pixels.push_back(target.pixel(x, y));
  return pixels;
}

// Two words in an automatic colour, turned 17 degrees, over a frame of 160 × 120.
WallOfTextLayout automatic_layout(SelectionState& state) {
  core::SeededRng rng(9);
  auto cfg = wall_config({"Kept", "lines"}, WallOfTextDrawMode::All, 1);
  cfg.color = config::AutomaticColor{0.8f};
  cfg.angle = 17;
  return prepare(cfg, state, rng, 140);
}

// The same two words in a translucent solid colour, with a stroke and a shadow.
WallOfTextLayout solid_layout(SelectionState& state) {
  core::SeededRng rng(9);
  auto cfg = wall_config({"Kept", "lines"}, WallOfTextDrawMode::All, 1);
  cfg.color = config::Color(0xC0208040);
  cfg.angle = 17;
  cfg.stroke_size = 1;
  cfg.stroke_color = config::Color(0xFF000000);
  cfg.shadow = {1, config::Color(0x80000000), 1, 1, 1};
  return prepare(cfg, state, rng, 140);
}

// The channels of two pixels more than two levels apart.
int channels_apart(canvas::Pixel a, canvas::Pixel b) {
  int apart = 0;
  for (int shift = 0; shift < 32; shift += 8)
    apart += std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 2;
  return apart;
}

// The same over two pictures, a pixel one has and the other lacks counting once.
int channels_apart(const std::vector<canvas::Pixel>& a, const std::vector<canvas::Pixel>& b) {
  int apart = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) apart += channels_apart(a[i], b[i]);
  return apart + static_cast<int>(std::max(a.size(), b.size()) - std::min(a.size(), b.size()));
}

TEST(WallOfTextTest, KeptLinesOverTheWholeFrameDrawTheSamePixelsAsNewOnes) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic colour" : "solid colour");
    SelectionState state;
    const WallOfTextLayout layout = automatic ? automatic_layout(state) : solid_layout(state);
    const canvas::Rect whole{0, 0, 160, 120};
    // The frame shown through the lines is the same to the bit; a solid colour's lines, laid over the frame
    // at once rather than line by line, are rounded once more where two lines' letters overlap.
    const auto same = [&](const std::vector<canvas::Pixel>& kept_pixels, const std::vector<canvas::Pixel>& fresh) {
      if (automatic) return kept_pixels == fresh;
      return channels_apart(kept_pixels, fresh) == 0;
    };
    std::optional<KeptWallLines> kept;
    // Frame after frame, each showing another picture through the letters: the kept lines are drawn once.
    for (std::uint32_t frame = 0; frame < 3; ++frame) {
      const canvas::Image effect = varied(100 + frame).snapshot();
      const std::vector<canvas::Pixel> fresh = walled(layout, whole, frame, effect, nullptr);
      EXPECT_GT(channels_apart(fresh, walled(layout, {0, 0, 0, 0}, frame, effect, nullptr)), 2000) << frame;
      ASSERT_TRUE(same(walled(layout, whole, frame, effect, &kept), fresh)) << frame;
      ASSERT_TRUE(kept);
    }
    // Other lines (another height) are drawn anew and kept in place of the old.
    WallOfTextLayout taller = layout;
    taller.line_height += 7;
    taller.line_picture.reset();
    const canvas::Image effect = varied(7).snapshot();
    EXPECT_TRUE(same(walled(taller, whole, 1, effect, &kept), walled(taller, whole, 1, effect, nullptr)));
    EXPECT_EQ(kept->from.line_height, taller.line_height);
    // An effect picture smaller than the canvas shows its edge pixels beyond it, as with new lines.
    auto smaller = *canvas::Surface::make(100, 70);
    smaller.canvas().draw_image(effect, -13, -9);
    const canvas::Image small_effect = smaller.snapshot();
    EXPECT_TRUE(same(walled(taller, whole, 3, small_effect, &kept), walled(taller, whole, 3, small_effect, nullptr)));
    // Over part of the frame the lines are not kept.
    std::optional<KeptWallLines> none;
    EXPECT_EQ(walled(layout, {10, 10, 150, 100}, 2, effect, &none),
              walled(layout, {10, 10, 150, 100}, 2, effect, nullptr));
    EXPECT_FALSE(none);
  }
}

TEST(WallOfTextTest, AreasShowTheWholeFramesLinesAsALayerOfTheirOwnDoes) {
  const canvas::Rect whole{0, 0, 160, 120};
  const canvas::Rect areas[] = {{12, 8, 90, 70}, {60, 40, 150, 112}};
  // Two areas of a frame (turned rectangles, so that their edges are anti-aliased), one after the other,
  // over `under`; the region each asks the lines for is its own, or with no kept lines the whole frame (the
  // lattice is the frame's, but where a line's picture lands within its half pixel depends on the region).
  const auto turned = [](const canvas::Rect& area) {
    canvas::Path path;
    path.add_rect(area);
    path.transform(canvas::Matrix::rotate_deg(4, area.center_x(), area.center_y()));
    return path;
  };
  const auto walled_through = [&](const WallOfTextLayout& layout, std::uint32_t under, const canvas::Image& effect,
                                  float feathering, std::optional<KeptWallLines>* kept) {
    auto target = varied(under);
    for (const canvas::Rect& area : areas) {
      const canvas::Path path = turned(area);
      EXPECT_TRUE(paint_wall_of_text(layout, &path, target.canvas(), effect, kept ? area : whole, feathering, kept));
    }
    return target;
  };
  // Where an area's edge cuts a pixel: a layer through a clip shows the letters' own black there, which
  // the frame showing through them replaces only as far as the clip covers.
  auto edges = *canvas::Surface::make(160, 120);
  for (const canvas::Rect& area : areas) {
    canvas::Paint p;
    p.anti_alias = true;
    p.style = canvas::PaintStyle::Stroke;
    p.stroke_width = 2;
    edges.canvas().draw_path(turned(area), p);
  }
  // The pixels of a layer (or a clip) per area and of the kept lines through each area's coverage, more than
  // two levels apart in any channel, and the pixels the wall changed.
  const auto compare = [&](const WallOfTextLayout& layout, std::uint32_t frame, float feathering,
                           std::optional<KeptWallLines>& kept) {
    const canvas::Image effect = varied(100 + frame).snapshot();
    auto layered = walled_through(layout, frame, effect, feathering, nullptr);
    auto through = walled_through(layout, frame, effect, feathering, &kept);
    auto under = varied(frame);
    int apart = 0, inked = 0;
    for (int y = 0; y < 120; ++y) {
      for (int x = 0; x < 160; ++x) {
        const canvas::Pixel a = layered.pixel(x, y), b = through.pixel(x, y);
        inked += a != under.pixel(x, y);
        if (feathering == 0 && edges.pixel(x, y) != 0) continue;
        apart += channels_apart(a, b);
      }
    }
    return std::pair{apart, inked};
  };
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic colour" : "solid colour");
    SelectionState state;
    const WallOfTextLayout layout = automatic ? automatic_layout(state) : solid_layout(state);
    std::optional<KeptWallLines> kept;
    // Frame after frame, each showing another picture, with and without feathering: the pixels of a layer
    // per area, rounded once more on the way there.
    for (std::uint32_t frame = 0; frame < 4; ++frame) {
      const auto [apart, inked] = compare(layout, frame, frame % 2 == 0 ? 4.0f : 0.0f, kept);
      ASSERT_TRUE(kept) << frame;
      // Only an automatic colour shows the frame through the lines; a solid one draws them as kept.
      EXPECT_EQ(kept->shown.has_value(), automatic) << frame;
      EXPECT_GT(inked, 2000) << frame;
      EXPECT_EQ(apart, 0) << frame;
    }
    if (automatic) continue;
    // Another colour, stroke or shadow draws the lines anew.
    WallOfTextLayout recoloured = layout;
    recoloured.color = config::Color(0xFF2050F0);
    WallOfTextLayout restroked = layout;
    restroked.stroke_color = config::Color(0xFFFFFFFF);
    WallOfTextLayout reshadowed = layout;
    reshadowed.shadow->offset_x = 3;
    for (WallOfTextLayout* other : {&recoloured, &restroked, &reshadowed}) {
      other->line_picture.reset();  // a frame's layout is made anew, with no line drawn yet
      const auto [apart, inked] = compare(*other, 5, 4.0f, kept);
      EXPECT_GT(inked, 2000);
      EXPECT_EQ(apart, 0);
    }
  }
}

TEST(WallOfTextTest, PathLimitsTheWall) {
  core::SeededRng rng(5);
  SelectionState state;
  const WallOfTextLayout layout = prepare(wall_config({"Wall"}, WallOfTextDrawMode::All, 1), state, rng, 100);
  for (const float feathering : {0.0f, 3.0f}) {
    auto target = *canvas::Surface::make(120, 80);
    target.canvas().clear(canvas::Color4f::white());
    canvas::Path path;
    path.add_rect({0, 0, 60, 80});
    ASSERT_TRUE(paint_wall_of_text(layout, &path, target.canvas(), target.snapshot(), {0, 0, 120, 80}, feathering));
    int left = 0, right = 0;
    for (int y = 0; y < 80; ++y) {
      for (int x = 0; x < 120; ++x) {
        if (target.pixel(x, y) == 0xFFFFFFFF) continue;
        (x < 60 + 3 * feathering ? left : right) += 1;
      }
    }
    EXPECT_GT(left, 100) << feathering;
    EXPECT_EQ(right, 0) << feathering;
  }
}

TEST(WallOfTextTest, LineImagesStayWithinTheRegionsReach) {
  core::SeededRng rng(5);
  SelectionState state;
  auto cfg = wall_config({"Wall"}, WallOfTextDrawMode::All, 1);
  cfg.stroke_size = 60000;  // margins of 60000 px around every line: cut to what the region can show
  cfg.stroke_color = config::Color(0xFFFF0000);
  const WallOfTextLayout layout = prepare(cfg, state, rng);
  auto target = *canvas::Surface::make(64, 64);
  ASSERT_TRUE(paint_wall_of_text(layout, nullptr, target.canvas(), target.snapshot(), {0, 0, 64, 64}, 0));
  // Letters and their stroke leave no pixel of the region uncovered.
  int uncovered = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) uncovered += canvas::pixel_a(target.pixel(x, y)) != 255;
  EXPECT_EQ(uncovered, 0) << "the stroke covers the region";

  // A region whose lines could never be a surface fails before any pixel exists.
  cfg.stroke_size = 0;
  const WallOfTextLayout plain = prepare(cfg, state, rng);
  auto done = paint_wall_of_text(plain, nullptr, target.canvas(), target.snapshot(), {0, 0, 200000, 200000}, 0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Failed to create line surface");
}

long max_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

// Paints a 1920 × 1080 frame's wall in a child process; the growth of its peak resident size, or -1
// when painting failed (-2 when it drew nothing although it should have).
long paint_peak_growth_in_child(const config::CensorWallOfTextConfig& cfg, bool expect_ink) {
  int fds[2];
  if (::pipe(fds) != 0) return -3;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto target = *canvas::Surface::make(1920, 1080);
    target.canvas().clear(canvas::Color4f::white());
    const canvas::Image effect = target.snapshot();
    core::SeededRng rng(9);
    SelectionState state;
    auto layout = prepare_wall_of_text(rng, test::test_fonts(), cfg, state, 1500, 1500.0f / 1024);
    const long before = max_rss_bytes();
    long growth = -1;
    if (layout && paint_wall_of_text(*layout, nullptr, target.canvas(), effect, {0, 0, 1920, 1080}, 0)) {
      growth = max_rss_bytes() - before;
      bool inked = false;
      for (int y = 0; y < 1080 && !inked; y += 3)
        for (int x = 0; x < 1920 && !inked; x += 3) inked = target.pixel(x, y) != 0xFFFFFFFF;
      if (inked != expect_ink) growth = -2;
    }
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -4;
  (void)!::read(fds[0], &growth, sizeof growth);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth;
}

TEST(WallOfTextTest, BadConfigurationsFinishWithBoundedMemory) {
  constexpr long kRegionBytes = 1920L * 1080 * 4;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks resident for a while (its quarantine): the canvas's
  // frame-sized scratch buffers of a few draws stay counted.
  constexpr long kAllowance = 6 * kRegionBytes;
#else
  constexpr long kAllowance = 4 * kRegionBytes;
#endif
  auto line_height_zero = wall_config({"word"}, WallOfTextDrawMode::All, 1);
  line_height_zero.line_height = 0;
  const auto huge_gap = wall_config({"word", "other"}, WallOfTextDrawMode::All, 4'000'000'000u);
  const auto zero_width = wall_config({"\u200B", "\u2060"}, WallOfTextDrawMode::All, 0);
  auto zero_width_gap = zero_width;
  zero_width_gap.gap = 3;
  struct Case {
    const char* name;
    config::CensorWallOfTextConfig cfg;
    bool ink;
  } cases[] = {
      {"lineHeight 0 draws one-pixel lines", line_height_zero, true},
      {"gap 4,000,000,000", huge_gap, true},
      {"zero-width words, no gap: nothing", zero_width, false},
      {"zero-width words with a gap", zero_width_gap, false},
  };
  for (const Case& c : cases) {
    const long growth = paint_peak_growth_in_child(c.cfg, c.ink);
    EXPECT_GE(growth, 0) << c.name;
    EXPECT_LE(growth, kAllowance) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::censoring
