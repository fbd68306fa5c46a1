// The splatter censor: blot counts, radii and colours, the bound on counts, and the Inverse flow.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <oneapi/tbb/global_control.h>

#include "canvas/probe.hpp"
#include "canvas/surface.hpp"
#include "censoring/splatter.hpp"
#include "core/log.hpp"
#include "core/rng.hpp"
#include "support/pixels.hpp"

namespace tessaly::censoring {
namespace {

using tessaly::testing::hash_step;
using tessaly::testing::kHashStart;

config::SplatterCensorEffectConfig splatter(std::uint32_t amount, std::uint32_t recursions = 0) {
  config::SplatterCensorEffectConfig c;
  c.amount = amount;
  c.recursions = recursions;
  c.centering = 1;
  c.scale = 1;
  c.sub_scale = 1;
  c.sub_amount = 3;
  c.color_pool = {{config::Color(0xFF0000FF), 1}};
  return c;
}

TEST(SplatterTest, MainBlotCountsAndRadii) {
  const SplatterFrame none{};
  struct Case {
    const char* name;
    canvas::Rect target;
    std::size_t count;
  } cases[] = {{"100 × 100", {0, 0, 100, 100}, 10}, {"400 × 400", {50, 50, 450, 450}, 40}};
  for (const Case& c : cases) {
    core::SeededRng rng(4);
    const auto blots = splatter_blots(rng, none, true, c.target, splatter(1));
    EXPECT_EQ(blots.size(), c.count) << c.name;
    for (const Blot& b : blots) {
      EXPECT_GE(b.x, c.target.left) << c.name;
      EXPECT_LT(b.x, c.target.right) << c.name;
      EXPECT_GE(b.y, c.target.top) << c.name;
      EXPECT_LT(b.y, c.target.bottom) << c.name;
    }
  }

  // Scale 1 on 100 × 100: radii from 1 to 24, both ends reached over enough blots.
  core::SeededRng rng(11);
  float lo = 1e9f, hi = 0;
  for (int i = 0; i < 200; ++i) {
    for (const Blot& b : splatter_blots(rng, none, true, {0, 0, 100, 100}, splatter(1))) {
      lo = std::fmin(lo, b.radius);
      hi = std::fmax(hi, b.radius);
    }
  }
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 24);
}

// Every instruction set the blots are made with gives the blots made before it mattered (their hash).
TEST(SplatterTest, EveryInstructionSetMakesTheSameBlots) {
  auto config = splatter(3, 3);
  config.centering = 2;
  config.scale = 1.3f;
  config.sub_scale = 0.9f;
  config.sub_amount = 5;
  config.color_pool = {{config::Color(0xFF0000FF), 2}, {config::AutomaticColor{0.8f}, 1}};
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(300 * 200 * 4));
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const SplatterFrame frame{rgba, 300, 200, nullptr};
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    canvas::test::ForcedTarget forced(target);
    core::SeededRng rng(21);
    std::uint64_t hash = kHashStart;
    std::size_t count = 0;
    for (const canvas::Rect& area : {canvas::Rect{10, 10, 110, 90}, canvas::Rect{150, 60, 290, 195}}) {
      for (const Blot& b : splatter_blots(rng, frame, true, area, config)) {
        for (const float v : {b.x, b.y, b.radius, b.color.r, b.color.g, b.color.b, b.color.a})
          hash = hash_step(hash, std::bit_cast<std::uint32_t>(v));
        ++count;
      }
    }
    EXPECT_GT(count, 500u) << hwy::TargetName(target);
    EXPECT_EQ(hash, 0xe0d76cc25f349ec3ull) << hwy::TargetName(target) << std::hex << " 0x" << hash;
  }
}

// Thousands of blots (their colours read in parts at once), rings past the frame's sides among them: each
// takes the colour of the frame's pixel nearest its centre.
TEST(SplatterTest, EveryBlotTakesThePixelUnderItsCentre) {
  constexpr std::int32_t kSide = 400;
  std::vector<canvas::Pixel> pixels;
  for (std::int32_t y = 0; y < kSide; ++y) {
    for (std::int32_t x = 0; x < kSide; ++x) {
      pixels.push_back(0xFF000000u | static_cast<std::uint32_t>(x & 255) << 16 |
                       static_cast<std::uint32_t>(y & 255) << 8 | static_cast<std::uint32_t>((x >> 8) | (y >> 8) << 4));
    }
  }
  const canvas::Image image = canvas::Image::from_pixels(kSide, kSide, pixels);
  const SplatterFrame frame{{}, kSide, kSide, &image, nullptr};
  auto config = splatter(150, 1);
  config.color_pool = {{config::AutomaticColor{1}, 1}};
  core::SeededRng rng(9);
  const auto blots = splatter_blots(rng, frame, true, {0, 0, kSide, kSide}, config);
  ASSERT_GT(blots.size(), 5000u);
  std::size_t past_the_sides = 0;
  for (const Blot& b : blots) {
    const auto at = [](float v) { return static_cast<std::int32_t>(std::clamp(std::round(v), 0.0f, kSide - 1.0f)); };
    past_the_sides += b.x < 0 || b.y < 0 || b.x > kSide - 1 || b.y > kSide - 1;
    const canvas::Pixel p = image.pixel(at(b.x), at(b.y));
    ASSERT_EQ(b.color.r, canvas::pixel_r(p) / 255.0f) << b.x << ", " << b.y;
    ASSERT_EQ(b.color.g, canvas::pixel_g(p) / 255.0f) << b.x << ", " << b.y;
    ASSERT_EQ(b.color.b, canvas::pixel_b(p) / 255.0f) << b.x << ", " << b.y;
    ASSERT_EQ(b.color.a, 1.0f);
  }
  EXPECT_GT(past_the_sides, 0u);
}

TEST(SplatterTest, RecursionsAddRingsAroundTheirParents) {
  const SplatterFrame none{};
  core::SeededRng rng(8);
  const auto blots = splatter_blots(rng, none, true, {0, 0, 100, 100}, splatter(1, 1));
  EXPECT_GT(blots.size(), 10u);
  // Each ring blot lies between g and 1.8 g from the main blot before it.
  const Blot* parent = nullptr;
  std::size_t mains = 0;
  for (const Blot& b : blots) {
    const bool is_ring = parent && std::hypot(b.x - parent->x, b.y - parent->y) >= parent->radius - 1e-3f &&
                         std::hypot(b.x - parent->x, b.y - parent->y) <= std::floor(parent->radius * 1.8f) + 1e-3f &&
                         b.radius < parent->radius * 1.5f;
    if (!is_ring) {
      parent = &b;
      ++mains;
    }
  }
  EXPECT_EQ(mains, 10u);
}

TEST(SplatterTest, Colours) {
  // A pure-red frame, read as RGBA.
  auto frame_surface = *canvas::Surface::make(50, 50);
  frame_surface.canvas().clear(canvas::Color4f::from_argb(0xFFFF0000));
  const auto pixels = splatter_frame_pixels(frame_surface.snapshot());
  const SplatterFrame frame{pixels, 50, 50};
  auto automatic = splatter(1);
  automatic.color_pool = {{config::AutomaticColor{0.5f}, 1}};
  auto weightless = splatter(1);
  weightless.color_pool = {{config::Color(0xFF00FF00), 0}, {config::Color(0xFF0000FF), 0}};
  auto empty = splatter(1);
  empty.color_pool.clear();
  struct Case {
    const char* name;
    config::SplatterCensorEffectConfig cfg;
    bool use_pool;
    std::size_t count;
    canvas::Color4f color;
  } cases[] = {
      {"automatic over red: red at the entry's alpha", automatic, true, 5, {1, 0, 0, 0.5f / 255 * 255}},
      {"solid entry", splatter(1), true, 5, canvas::Color4f::from_argb(0xFF0000FF)},
      {"all weights 0: nothing", weightless, true, 0, {}},
      {"empty pool: nothing", empty, true, 0, {}},
      {"no pool: the plain colour", empty, false, 5, canvas::Color4f::black()},
  };
  for (const Case& c : cases) {
    core::SeededRng rng(3);
    const auto blots = splatter_blots(rng, frame, c.use_pool, {0, 0, 50, 50}, c.cfg);
    EXPECT_EQ(blots.size(), c.count) << c.name;
    for (const Blot& b : blots) {
      EXPECT_EQ(b.color.r, c.color.r) << c.name;
      EXPECT_EQ(b.color.g, c.color.g) << c.name;
      EXPECT_EQ(b.color.b, c.color.b) << c.name;
      EXPECT_NEAR(b.color.a, std::round(c.color.a * 255) / 255, 1e-6) << c.name;
    }
  }
}

TEST(SplatterTest, CountsAreBoundedWithOneWarningPerConfiguration) {
  PainterWarnings warned;
  SplatterFrame none{};
  none.warned = &warned;
  core::log::ScopedCapture capture(core::log::Level::Warn);
  core::SeededRng rng(1);
  auto main_heavy = splatter(4'000'000'000u);
  auto ring_heavy = splatter(1, 3);
  ring_heavy.sub_amount = 4'000'000'000u;
  ring_heavy.sub_scale = 0;  // every ring try is skipped: the tries themselves must be bounded
  EXPECT_EQ(splatter_blots(rng, none, true, {0, 0, 1920, 1080}, main_heavy).size(), kMaxSplatterBlots);
  EXPECT_EQ(splatter_blots(rng, none, true, {0, 0, 1920, 1080}, main_heavy).size(), kMaxSplatterBlots);
  EXPECT_EQ(capture.events().size(), 1u) << "the same configuration warns once";
  EXPECT_EQ(splatter_blots(rng, none, true, {0, 0, 100, 100}, ring_heavy).size(), 10u) << "main blots only";
  EXPECT_EQ(capture.events().size(), 2u) << "another configuration warns again";
  // Rings that grow instead of shrinking multiply by level: the tries of the area are bounded.
  auto growing = splatter(1, 1000);
  growing.sub_amount = 10'000;
  growing.sub_scale = 100;
  EXPECT_LE(splatter_blots(rng, none, true, {0, 0, 100, 100}, growing).size(), kMaxSplatterTries);
  EXPECT_EQ(capture.events().size(), 3u);

  // The defaults over a whole 1080p frame stay below both bounds.
  config::SplatterCensorEffectConfig defaults = splatter(5, 2);
  defaults.centering = 2;
  defaults.sub_amount = 10;
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    core::SeededRng seeded(seed);
    // About 69,000 blots from about 80,000 tries.
    EXPECT_GT(splatter_blots(seeded, none, true, {0, 0, 1920, 1080}, defaults).size(), 50'000u);
  }
  EXPECT_EQ(capture.events().size(), 3u) << "no warning for the defaults";

  // A frame's areas, made at once, warn once between them, and the next frame not again.
  PainterWarnings frame_warned;
  auto target = *canvas::Surface::make(200, 200);
  const canvas::Image image = target.snapshot();
  std::vector<DetectionGroup> heaped;
  for (int i = 0; i < 8; ++i) heaped.push_back({{Detection{}}, canvas::Rect::from_xywh(15.0f * i, 10.0f * i, 60, 60)});
  for (int frame = 0; frame < 2; ++frame) {
    ASSERT_TRUE(paint_splatter_censor(rng, target.canvas(), image, heaped, false, ring_heavy, {}, &frame_warned));
  }
  EXPECT_EQ(capture.events().size(), 4u) << "one for the frame's areas together";

  // With no record of warnings, each cut warns.
  none.warned = nullptr;
  splatter_blots(rng, none, true, {0, 0, 100, 100}, ring_heavy);
  splatter_blots(rng, none, true, {0, 0, 100, 100}, ring_heavy);
  EXPECT_EQ(capture.events().size(), 6u);
}

TEST(SplatterTest, AFramesAreasShareItsTriesOnlyWhereTheyWantMore) {
  config::SplatterCensorEffectConfig defaults = splatter(5, 2);
  defaults.centering = 2;
  defaults.sub_amount = 10;
  const canvas::Rect detection{100, 100, 250, 280}, frame{0, 0, 1920, 1080};
  // Ten detections, or a whole frame, at the defaults: every area keeps the bound of one.
  for (const std::vector<canvas::Rect>& areas : {std::vector<canvas::Rect>(10, detection), std::vector{frame}}) {
    for (const std::size_t share : splatter_try_shares(areas, defaults)) EXPECT_EQ(share, kMaxSplatterTries);
  }

  // Ten areas of a frame each, or ten detections with rings of a hundred, share the frame's tries; an
  // area that wants fewer than an even share keeps all it wants, and its blots stay the same.
  auto rings = defaults;
  rings.sub_amount = 100;
  const struct {
    const char* name;
    std::vector<canvas::Rect> areas;
    const config::SplatterCensorEffectConfig& config;
  } cases[] = {
      {"frame-sized areas", std::vector<canvas::Rect>(10, {-500, -500, 2500, 1500}), defaults},
      {"rings of a hundred", std::vector<canvas::Rect>(10, detection), rings},
      {"one small area beside them", {{0, 0, 20, 20}, {-500, -500, 2500, 1500}, {-500, -500, 2500, 1500}}, defaults}};
  for (const auto& c : cases) {
    const std::vector<std::size_t> shares = splatter_try_shares(c.areas, c.config);
    ASSERT_EQ(shares.size(), c.areas.size()) << c.name;
    std::size_t total = 0;
    for (const std::size_t share : shares) total += share;
    EXPECT_LE(total, kMaxSplatterFrameTries) << c.name;
    EXPECT_LT(shares.back(), kMaxSplatterTries) << c.name;
  }
  const std::vector<std::size_t> beside = splatter_try_shares(cases[2].areas, defaults);
  const SplatterFrame none{};
  core::SeededRng bounded(3), unbounded(3);
  const auto small = splatter_blots(bounded, none, true, cases[2].areas[0], defaults, {}, beside[0]);
  const auto alone = splatter_blots(unbounded, none, true, cases[2].areas[0], defaults);
  ASSERT_EQ(small.size(), alone.size());
  for (std::size_t i = 0; i < small.size(); ++i) {
    EXPECT_EQ(small[i].x, alone[i].x);
    EXPECT_EQ(small[i].y, alone[i].y);
    EXPECT_EQ(small[i].radius, alone[i].radius);
  }

  // An area's share is never below its main blots, each of which is drawn.
  auto many = splatter(4'000'000'000u, 2);
  const std::vector<std::size_t> floors = splatter_try_shares(std::vector<canvas::Rect>(30, frame), many);
  for (const std::size_t share : floors) EXPECT_EQ(share, kMaxSplatterBlots);
  core::SeededRng rng(5);
  EXPECT_EQ(splatter_blots(rng, none, true, frame, many, {}, floors[0]).size(), kMaxSplatterBlots);
}

// The censor's areas, made at once (each from a generator of its own, seeded in turn from the frame's),
// their blots left out where later ones hide them and coloured from the frame only then, give the pixels of
// the same blots made with every colour read and drawn area by area: automatic colours opaque and
// translucent and a fixed one, heaped areas, one past the frame's side, with and without a clip.
TEST(SplatterTest, TheCensorsBlotsTakeTheFramesPixelsUnderThem) {
  constexpr std::int32_t kSide = 200;
  auto frame_surface = *canvas::Surface::make(kSide, kSide);
  for (std::int32_t y = 0; y < kSide; y += 5) {
    for (std::int32_t x = 0; x < kSide; x += 5) {
      canvas::Paint p;
      p.color = canvas::Color4f::from_argb(0xFF000000u | static_cast<std::uint32_t>(x) << 16 |
                                           static_cast<std::uint32_t>(y) << 8 | static_cast<std::uint32_t>(x ^ y));
      frame_surface.canvas().draw_rect(canvas::Rect::from_xywh(static_cast<float>(x), static_cast<float>(y), 5, 5), p);
    }
  }
  const canvas::Image frame = frame_surface.snapshot();
  auto cfg = splatter(30, 2);
  cfg.scale = 2;
  cfg.color_pool = {{config::AutomaticColor{1}, 3}, {config::AutomaticColor{0.6f}, 1}, {config::Color(0xFF2040FF), 1}};
  std::vector<DetectionGroup> areas;
  for (const canvas::Rect box :
       {canvas::Rect{20, 20, 120, 140}, canvas::Rect{60, 40, 180, 160}, canvas::Rect{150, 120, 230, 210}}) {
    areas.push_back({{Detection{}}, box});
  }
  std::vector<canvas::Rect> targets;
  for (const DetectionGroup& a : areas) targets.push_back(a.box);
  const auto tries = splatter_try_shares(targets, cfg);
  for (const std::optional<canvas::Rect> clip :
       {std::optional<canvas::Rect>{}, std::optional(canvas::Rect{30, 10, 170, 190})}) {
    auto censored = *canvas::Surface::make(kSide, kSide);
    censored.canvas().draw_image(frame, 0, 0);
    if (clip) censored.canvas().clip_rect(*clip);
    core::SeededRng rng(21);
    ASSERT_TRUE(paint_splatter_censor(rng, censored.canvas(), frame, areas, false, cfg));

    auto expected = *canvas::Surface::make(kSide, kSide);
    expected.canvas().draw_image(frame, 0, 0);
    if (clip) expected.canvas().clip_rect(*clip);
    core::SeededRng same(21);
    std::vector<std::uint64_t> seeds;
    for (std::size_t i = 0; i < targets.size(); ++i) seeds.push_back(same.next_u64());
    const SplatterFrame read{{}, kSide, kSide, &frame, nullptr};
    canvas::Paint paint;
    paint.anti_alias = true;
    std::size_t blots = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      core::SeededRng own(seeds[i]);
      const auto made = splatter_blots(own, read, true, targets[i], cfg, paint.color, tries[i]);
      blots += made.size();
      expected.canvas().draw_discs(made, paint);
    }
    ASSERT_GT(blots, 1000u);
    for (std::int32_t y = 0; y < kSide; ++y) {
      for (std::int32_t x = 0; x < kSide; ++x)
        ASSERT_EQ(censored.pixel(x, y), expected.pixel(x, y)) << (clip ? "clipped " : "") << x << "," << y;
    }
  }
  // On a pool of one thread the areas are made all the same.
  auto alone = *canvas::Surface::make(kSide, kSide);
  alone.canvas().draw_image(frame, 0, 0);
  auto shared = *canvas::Surface::make(kSide, kSide);
  shared.canvas().draw_image(frame, 0, 0);
  {
    const oneapi::tbb::global_control one_thread(oneapi::tbb::global_control::max_allowed_parallelism, 1);
    core::SeededRng rng(5);
    ASSERT_TRUE(paint_splatter_censor(rng, alone.canvas(), frame, areas, false, cfg));
  }
  core::SeededRng rng(5);
  ASSERT_TRUE(paint_splatter_censor(rng, shared.canvas(), frame, areas, false, cfg));
  for (std::int32_t y = 0; y < kSide; ++y) {
    for (std::int32_t x = 0; x < kSide; ++x) ASSERT_EQ(alone.pixel(x, y), shared.pixel(x, y)) << x << "," << y;
  }
}

TEST(SplatterTest, InverseShowsTheFrameThroughTheCutOuts) {
  auto frame_surface = *canvas::Surface::make(120, 120);
  frame_surface.canvas().clear(canvas::Color4f::from_argb(0xFFFF0000));
  const canvas::Image frame = frame_surface.snapshot();
  // Many large blue blots cover the whole frame; the area's cut-outs show red.
  auto cfg = splatter(40);
  cfg.scale = 4;
  const std::vector<DetectionGroup> areas = {{{Detection{}}, {50, 50, 70, 70}}};
  auto target = *canvas::Surface::make(120, 120);
  target.canvas().clear(canvas::Color4f::from_argb(0xFFFF0000));
  core::SeededRng rng(6);
  ASSERT_TRUE(paint_splatter_censor(rng, target.canvas(), frame, areas, true, cfg));
  int red_inside = 0;
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 120; ++x) {
      const canvas::Pixel p = target.pixel(x, y);
      EXPECT_EQ(canvas::pixel_a(p), 255) << "the frame fills every gap";
      EXPECT_EQ(canvas::pixel_g(p), 0);
      // Cut-out blots of a 20-px area at scale 4 have radii up to (20 + 20) / 2 = 20.
      const bool far = x < 29 || x > 91 || y < 29 || y > 91;
      if (far) {
        EXPECT_EQ(p, 0xFF0000FFu) << x << "," << y;
      }
      if (x >= 50 && x < 70 && y >= 50 && y < 70 && p == 0xFFFF0000u) ++red_inside;
    }
  }
  EXPECT_GT(red_inside, 20);
}

}  // namespace
}  // namespace tessaly::censoring
