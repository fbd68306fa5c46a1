// A batch of discs against the same discs drawn one by one as circles: equal away from the rims, close on
// them, with each disc's area, in order, inside the clip; the draws it does not rasterise itself are the
// circles' own.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "canvas/canvas.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::at;
using test::make_surface;
using test::Rgba;

constexpr std::int32_t kSize = 48;

struct BatchCase {
  const char* name;
  std::vector<Disc> discs;
  BlendMode mode = BlendMode::SrcOver;
  Matrix matrix = Matrix::identity();
  std::optional<Rect> clip = std::nullopt;
  bool round_clip = false;  // a clip that is not whole pixels: the circles' own draw
};

// A background with colour and alpha that vary over the surface.
void paint_background(Canvas& canvas) {
  for (std::int32_t y = 0; y < kSize; y += 4) {
    Paint p;
    p.color = {static_cast<float>(y) / kSize, 0.5f, 1 - static_cast<float>(y) / kSize, y < kSize / 2 ? 1.0f : 0.6f};
    canvas.draw_rect(Rect::from_xywh(0, static_cast<float>(y), kSize, 4), p);
  }
}

// The clip of a case: none, whole pixels, or the oval in the rectangle (anti-aliased).
void clip_to(Canvas& canvas, const std::optional<Rect>& clip, bool round) {
  if (!clip) return;
  if (round) {
    Path oval;
    oval.add_oval(*clip);
    canvas.clip_path(oval, ClipOp::Intersect, true);
  } else {
    canvas.clip_rect(*clip);
  }
}

void draw(Surface& surface, const BatchCase& c, bool batch) {
  Canvas& canvas = surface.canvas();
  paint_background(canvas);
  canvas.save();
  canvas.set_matrix(c.matrix);
  clip_to(canvas, c.clip, c.round_clip);
  Paint paint;
  paint.anti_alias = true;
  paint.blend_mode = c.mode;
  if (batch) {
    canvas.draw_discs(c.discs, paint);
  } else {
    for (const Disc& d : c.discs) {
      paint.color = d.color;
      canvas.draw_circle(d.x, d.y, d.radius, paint);
    }
  }
  canvas.restore();
}

// How far the pixel's centre lies from the nearest rim, in device pixels.
float rim_distance(const BatchCase& c, std::int32_t x, std::int32_t y) {
  float nearest = 1e9f;
  for (const Disc& d : c.discs) {
    const Point centre = c.matrix.map({d.x, d.y});
    const float r = d.radius * c.matrix.sx;
    const float from_centre =
        std::hypot(static_cast<float>(x) + 0.5f - centre.x, static_cast<float>(y) + 0.5f - centre.y);
    nearest = std::fmin(nearest, std::fabs(from_centre - r));
  }
  return nearest;
}

TEST(DiscBatchTest, MatchesTheCirclesDrawnOneByOne) {
  const Color4f red{1, 0, 0, 1}, green{0, 1, 0, 1}, blue{0, 0, 1, 1}, clear_blue{0, 0, 1, 0.5f};
  const BatchCase cases[] = {
      {"one opaque disc", {{20.3f, 22.6f, 9.4f, red}}},
      {"later discs over earlier ones", {{18, 18, 8, red}, {24.5f, 22, 7.2f, green}, {21, 26.25f, 3, blue}}},
      {"translucent colours", {{18, 18, 8, clear_blue}, {24.5f, 22, 7.2f, {1, 0, 0, 0.3f}}}},
      {"small discs", {{10.5f, 10.5f, 1, red}, {20.2f, 12.7f, 2, green}, {30, 30, 1.5f, blue}}},
      {"cut out", {{24, 24, 10.6f, red}, {12, 30, 4, blue}}, BlendMode::DstOut},
      {"translated and scaled",
       {{5, 6, 4.3f, red}, {9, 5, 2, green}},
       BlendMode::SrcOver,
       Matrix::translate(3.5f, 2) * Matrix::scale(2.5f, 2.5f)},
      {"inside a pixel clip",
       {{24, 24, 15, red}, {10, 10, 6, green}},
       BlendMode::SrcOver,
       Matrix::identity(),
       Rect{8, 12, 36, 30}},
      {"beyond the surface", {{-5, 20, 12, red}, {50, 44, 9, blue}, {24, 24, 1e6f, {0, 1, 0, 0.5f}}}},
  };
  for (const BatchCase& c : cases) {
    Surface batch = make_surface(kSize, kSize), one_by_one = make_surface(kSize, kSize);
    draw(batch, c, true);
    draw(one_by_one, c, false);
    for (std::int32_t y = 0; y < kSize; ++y) {
      for (std::int32_t x = 0; x < kSize; ++x) {
        const Rgba got = at(batch, x, y), want = at(one_by_one, x, y);
        // Away from the rims coverage is all or nothing and the blends differ by rounding alone.
        const int tolerance = rim_distance(c, x, y) > 1.5f ? 2 : 48;
        EXPECT_TRUE(test::near(got, want, tolerance)) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(DiscBatchTest, CoversEachDiscsArea) {
  for (const float radius : {0.4f, 1.0f, 2.5f, 7.3f, 15.0f}) {
    Surface s = make_surface(kSize, kSize);
    Paint paint;
    paint.anti_alias = true;
    const Disc disc{23.7f, 24.2f, radius, {1, 1, 1, 1}};
    s.canvas().draw_discs({&disc, 1}, paint);
    double area = 0;
    for (std::int32_t y = 0; y < kSize; ++y) {
      for (std::int32_t x = 0; x < kSize; ++x) area += at(s, x, y).a / 255.0;
    }
    const double exact = std::numbers::pi * radius * radius;
    EXPECT_NEAR(area, exact, 0.05 * exact + 0.1) << "radius " << radius;
  }
}

TEST(DiscBatchTest, OtherClipsDrawTheCirclesThemselves) {
  const BatchCase c{"round clip",       {{20, 20, 9, {1, 0, 0, 1}}, {28, 26, 6, {0, 0, 1, 0.7f}}},
                    BlendMode::SrcOver, Matrix::identity(),
                    Rect{6, 6, 40, 40}, true};
  Surface batch = make_surface(kSize, kSize), one_by_one = make_surface(kSize, kSize);
  draw(batch, c, true);
  draw(one_by_one, c, false);
  for (std::int32_t y = 0; y < kSize; ++y) {
    for (std::int32_t x = 0; x < kSize; ++x) EXPECT_EQ(at(batch, x, y), at(one_by_one, x, y)) << x << "," << y;
  }
}

}  // namespace
}  // namespace tessaly::canvas

namespace tessaly::canvas {
namespace {

struct BatchesCase {
  const char* name;
  BlendMode mode = BlendMode::SrcOver;
  bool anti_alias = true;
  std::optional<Rect> clip = std::nullopt;
  bool round_clip = false;
};

// Uniform values in [0, scale) from a seed, the same on every machine.
struct Uniform {
  std::uint32_t state;
  float operator()(float scale) {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) * 0x1.0p-24f * scale;
  }
};

// Many batches of overlapping discs of every size, some of them empty, in colours that show their order.
std::vector<std::vector<Disc>> many_batches(std::int32_t size) {
  Uniform next{7u};
  std::vector<std::vector<Disc>> batches(60);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (b % 7 == 3) continue;
    const auto count = static_cast<std::size_t>(next(120));
    for (std::size_t i = 0; i < count; ++i) {
      const float s = static_cast<float>(size);
      batches[b].push_back({next(s * 1.2f) - s * 0.1f,
                            next(s * 1.2f) - s * 0.1f,
                            next(1) < 0.8f ? next(6) : next(60),
                            {next(1), next(1), next(1), next(1) < 0.5f ? 1.0f : next(1)}});
    }
  }
  return batches;
}

void draw_batches(Surface& surface, const BatchesCase& c, const std::vector<std::vector<Disc>>& batches, bool at_once,
                  std::size_t* asked = nullptr) {
  Canvas& canvas = surface.canvas();
  paint_background(canvas);
  canvas.save();
  clip_to(canvas, c.clip, c.round_clip);
  Paint paint;
  paint.anti_alias = c.anti_alias;
  paint.blend_mode = c.mode;
  if (at_once) {
    std::vector<Disc> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    canvas.draw_discs(all, paint);
  } else {
    std::size_t at = 0;
    canvas.draw_disc_batches(paint, [&](std::vector<Disc>& out) {
      EXPECT_TRUE(out.empty());
      if (asked) ++*asked;
      if (at == batches.size()) return false;
      out = batches[at++];
      return true;
    });
  }
  canvas.restore();
}

TEST(DiscBatchesTest, DrawAsOneDrawOfAllTheirDiscsInOrder) {
  constexpr std::int32_t kSide = 160;
  const BatchesCase cases[] = {
      {"over"},
      {"cut out", BlendMode::DstOut},
      {"inside a pixel clip", BlendMode::SrcOver, true, Rect{20, 30, 130, 100}},
      {"clipped away", BlendMode::SrcOver, true, Rect{200, 200, 240, 240}},
      {"round clip (disc by disc)", BlendMode::SrcOver, true, Rect{10, 10, 150, 150}, true},
      {"not anti-aliased (disc by disc)", BlendMode::SrcOver, false},
  };
  const auto batches = many_batches(kSide);
  for (const BatchesCase& c : cases) {
    Surface in_batches = make_surface(kSide, kSide), at_once = make_surface(kSide, kSide);
    std::size_t asked = 0;
    draw_batches(in_batches, c, batches, false, &asked);
    draw_batches(at_once, c, batches, true);
    EXPECT_EQ(asked, batches.size() + 1) << c.name << ": every batch is asked for, and one more";
    std::size_t differing = 0;
    for (std::int32_t y = 0; y < kSide; ++y) {
      for (std::int32_t x = 0; x < kSide; ++x) differing += at(in_batches, x, y) == at(at_once, x, y) ? 0 : 1;
    }
    EXPECT_EQ(differing, 0u) << c.name;
  }
}

// A heap of large opaque discs (with translucent ones among them, one far larger than the surface, and discs
// over the surface's sides and a clip's) hides most of its discs under the later ones' middles: drawn as one batch,
// which leaves those out, it gives the pixels of every disc drawn as a batch of its own.
TEST(DiscBatchesTest, DiscsHiddenUnderLaterOnesAreLeftOutWithoutChangingAPixel) {
  constexpr std::int32_t kSide = 150;
  Uniform next{11u};
  // First a disc far larger than the surface, its rim across it.
  std::vector<std::vector<Disc>> one_each = {{{-1e6f + 40, 75, 1e6f, {0.2f, 0.9f, 0.4f, 1}}}};
  for (int i = 0; i < 400; ++i) {
    const float alpha = next(1) < 0.85f ? 1.0f : next(1);
    one_each.push_back({{next(kSide * 1.3f) - kSide * 0.15f,
                         next(kSide * 1.3f) - kSide * 0.15f,
                         4 + next(40),
                         {next(1), next(1), next(1), alpha}}});
  }
  const BatchesCase cases[] = {{"over"}, {"inside a pixel clip", BlendMode::SrcOver, true, Rect{13, 21, 127, 141}}};
  for (const BatchesCase& c : cases) {
    Surface at_once = make_surface(kSide, kSide), apart = make_surface(kSide, kSide);
    draw_batches(at_once, c, one_each, true);
    draw_batches(apart, c, one_each, false);
    for (std::int32_t y = 0; y < kSide; ++y) {
      for (std::int32_t x = 0; x < kSide; ++x)
        ASSERT_EQ(at(at_once, x, y), at(apart, x, y)) << c.name << " at " << x << "," << y;
    }
  }
}

// The discs left out of a heap before its draw (hidden under later opaque ones, or reaching no pixel of the
// region) change no pixel of the region, under a scale and a move, inside a clip and without: most of the
// heap goes. Turned, the list is left whole; over an empty region, nothing is left.
TEST(DiscBatchesTest, DiscsLeftOutBeforeTheDrawChangeNoPixel) {
  constexpr std::int32_t kSide = 150;
  Uniform next{3u};
  std::vector<Disc> heap;
  for (int i = 0; i < 500; ++i) {
    heap.push_back({next(kSide * 1.4f) - kSide * 0.2f,
                    next(kSide * 1.4f) - kSide * 0.2f,
                    3 + next(35),
                    {next(1), next(1), next(1), next(1) < 0.85f ? 1.0f : next(1)}});
  }
  heap.push_back({-500, -500, 20, {1, 0, 0, 1}});  // beyond every pixel
  struct LeaveCase {
    const char* name;
    Matrix matrix;
    std::optional<Rect> clip;
  };
  const LeaveCase cases[] = {
      {"plain", Matrix::identity(), std::nullopt},
      {"scaled and moved", Matrix{0.75f, 0, 0, 0.75f, 12, -7}, std::nullopt},
      {"inside a pixel clip", Matrix::identity(), Rect{13, 21, 127, 141}},
  };
  const IRect everywhere{0, 0, kSide, kSide};
  for (const LeaveCase& c : cases) {
    std::vector<Disc> kept = heap;
    ASSERT_TRUE(leave_out_hidden_discs(kept, c.matrix, everywhere)) << c.name;
    EXPECT_LT(kept.size(), heap.size() / 2) << c.name;
    EXPECT_GT(kept.size(), 0u) << c.name;
    Surface all = make_surface(kSide, kSide), left = make_surface(kSide, kSide);
    for (auto [surface, discs] : {std::pair{&all, &heap}, std::pair{&left, &kept}}) {
      Canvas& canvas = surface->canvas();
      paint_background(canvas);
      canvas.set_matrix(c.matrix);
      clip_to(canvas, c.clip, false);
      Paint paint;
      paint.anti_alias = true;
      canvas.draw_discs(*discs, paint);
    }
    for (std::int32_t y = 0; y < kSide; ++y) {
      for (std::int32_t x = 0; x < kSide; ++x)
        ASSERT_EQ(at(left, x, y), at(all, x, y)) << c.name << " at " << x << "," << y;
    }
  }
  std::vector<Disc> turned = heap;
  EXPECT_FALSE(leave_out_hidden_discs(turned, Matrix::rotate_deg(30), everywhere));
  EXPECT_EQ(turned.size(), heap.size());
  std::vector<Disc> nowhere = heap;
  EXPECT_TRUE(leave_out_hidden_discs(nowhere, Matrix::identity(), IRect{0, 0, 0, 0}));
  EXPECT_TRUE(nowhere.empty());
}

TEST(DiscBatchesTest, AnErrorMakingABatchGoesOnWithTheBatchesBeforeItDrawn) {
  constexpr std::int32_t kSide = 160;
  const auto batches = many_batches(kSide);
  const BatchesCase c{"over"};
  Surface failed = make_surface(kSide, kSide);
  paint_background(failed.canvas());
  Paint paint;
  paint.anti_alias = true;
  std::size_t handed = 0;
  EXPECT_THROW(failed.canvas().draw_disc_batches(paint,
                                                 [&](std::vector<Disc>& out) -> bool {
                                                   if (handed == 5) throw std::runtime_error("no more blots");
                                                   out = batches[handed++];
                                                   return true;
                                                 }),
               std::runtime_error);
  Surface before = make_surface(kSide, kSide);
  draw_batches(before, c, {batches.begin(), batches.begin() + 5}, true);
  for (std::int32_t y = 0; y < kSide; ++y) {
    for (std::int32_t x = 0; x < kSide; ++x) ASSERT_EQ(at(failed, x, y), at(before, x, y)) << x << "," << y;
  }
}

// Every instruction set the discs are rasterised with gives the pixels pinned before the rows were
// vectorised (their hash): opaque and translucent discs of every size over and cut out, some beyond the
// surface or the clip.
TEST(DiscBatchesTest, EveryInstructionSetDrawsThePinnedPixels) {
  constexpr std::int32_t kSide = 160;
  struct PinnedCase {
    BatchesCase draw;
    std::uint64_t hash;
  };
  const PinnedCase cases[] = {
      {{"over"}, 0x5dfb48409b25ca41u},
      {{"cut out", BlendMode::DstOut}, 0x46e5dd35c3bff325u},
      {{"inside a pixel clip", BlendMode::SrcOver, true, Rect{21, 30, 131, 101}}, 0xc09298c6c5e2e152u},
  };
  const auto batches = many_batches(kSide);
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    test::ForcedTarget forced(target);
    for (const PinnedCase& c : cases) {
      Surface surface = make_surface(kSide, kSide);
      draw_batches(surface, c.draw, batches, true);
      std::uint64_t hash = 0xcbf29ce484222325u;
      for (std::int32_t y = 0; y < kSide; ++y) {
        for (std::int32_t x = 0; x < kSide; ++x) hash = (hash ^ surface.pixel(x, y)) * 0x100000001b3u;
      }
      EXPECT_EQ(hash, c.hash) << hwy::TargetName(target) << ", " << c.draw.name << std::hex << ": 0x" << hash;
    }
  }
}

}  // namespace
}  // namespace tessaly::canvas
