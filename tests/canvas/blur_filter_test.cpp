// Gaussian blur, mask filters and image filters.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/blur.hpp"
#include "canvas/canvas.hpp"
#include "canvas/detail/blur_rows.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/region_blur.hpp"
#include "canvas/surface.hpp"
#include "probe.hpp"
#include "support/pixels.hpp"

namespace tessaly::canvas {
namespace {

using tessaly::testing::rows_of;
using test::at;
using test::ForcedTarget;
using test::make_surface;
using test::near;
using test::Rgba;

// Premultiplied, every channel and the alpha varying, `stride` pixels from row to row (the gap holds a
// marker that must survive), so a tap from the wrong place shows.
constexpr Pixel kGapMarker = 0x12345678;
std::vector<Pixel> textured(std::int32_t w, std::int32_t h, std::size_t stride) {
  std::vector<Pixel> px(stride * static_cast<std::size_t>(h), kGapMarker);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      const int a = 64 + (x * 7 + y * 13) % 192;
      px[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] = make_pixel(
          static_cast<std::uint8_t>(a), static_cast<std::uint8_t>((x * 29 + y * 5) % (a + 1)),
          static_cast<std::uint8_t>((x * 3 + y * 31) % (a + 1)), static_cast<std::uint8_t>((x * y) % (a + 1)));
    }
  }
  return px;
}

// `w × h` premultiplied pixels of a seeded noise, every channel and the alpha varying from pixel to pixel.
std::vector<Pixel> noise(std::int32_t w, std::int32_t h, std::uint32_t seed) {
  std::vector<Pixel> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (Pixel& p : px) {
    seed = seed * 1664525u + 1013904223u;
    const auto a = static_cast<std::uint8_t>(seed >> 24);
    p = make_pixel(a, static_cast<std::uint8_t>((seed >> 8) % (a + 1u)),
                   static_cast<std::uint8_t>((seed >> 12) % (a + 1u)),
                   static_cast<std::uint8_t>((seed >> 16) % (a + 1u)));
  }
  return px;
}

// A blurred band keeps its mass and gains the Gaussian's variance, for the exact kernel and for the
// box passes alike.
TEST(GaussianBlurTest, BandKeepsMassAndGainsTheGaussianVariance) {
  constexpr std::int32_t n = 241, band = 21;
  for (float sigma : {1.0f, 1.5f, 3.0f, 6.0f, 12.5f}) {
    SCOPED_TRACE(sigma);
    std::vector<std::uint8_t> line(n, 0);
    for (std::int32_t x = n / 2 - band / 2; x <= n / 2 + band / 2; ++x) line[static_cast<std::size_t>(x)] = 255;
    gaussian_blur(line.data(), n, 1, n, sigma, 0, TileMode::Decal);
    double mass = 0, second = 0;
    for (std::int32_t x = 0; x < n; ++x) {
      mass += line[static_cast<std::size_t>(x)];
      second += line[static_cast<std::size_t>(x)] * std::pow(x - n / 2, 2);
    }
    EXPECT_NEAR(mass, 255.0 * band, 255.0 * band * 0.01);
    const double measured = std::sqrt(second / mass - (band * band - 1) / 12.0);
    EXPECT_NEAR(measured, sigma, sigma * 0.06 + 0.1);
    for (std::int32_t d = 1; d < 40; ++d) {
      ASSERT_EQ(line[static_cast<std::size_t>(n / 2 - d)], line[static_cast<std::size_t>(n / 2 + d)]) << d;
    }
  }
}

// Large blurs work at a reduced resolution; the whole still spreads like the Gaussian on both axes.
TEST(GaussianBlurTest, LargeSquareBlurSpreadsLikeTheGaussian) {
  constexpr std::int32_t n = 301, side = 21;
  for (float sigma : {7.0f, 13.0f, 29.0f}) {
    SCOPED_TRACE(sigma);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(n) * n, 0);
    for (std::int32_t y = n / 2 - side / 2; y <= n / 2 + side / 2; ++y) {
      for (std::int32_t x = n / 2 - side / 2; x <= n / 2 + side / 2; ++x)
        image[static_cast<std::size_t>(y) * n + x] = 255;
    }
    gaussian_blur(image.data(), n, n, n, sigma, sigma, TileMode::Decal);
    double mass = 0, sx = 0, sy = 0;
    for (std::int32_t y = 0; y < n; ++y) {
      for (std::int32_t x = 0; x < n; ++x) {
        const double v = image[static_cast<std::size_t>(y) * n + x];
        mass += v;
        sx += v * (x - n / 2) * (x - n / 2);
        sy += v * (y - n / 2) * (y - n / 2);
      }
    }
    EXPECT_NEAR(mass, 255.0 * side * side, 255.0 * side * side * 0.03);
    const double box = (side * side - 1) / 12.0;
    EXPECT_NEAR(std::sqrt(sx / mass - box), sigma, sigma * 0.06);
    EXPECT_NEAR(std::sqrt(sy / mass - box), sigma, sigma * 0.06);
  }
}

TEST(GaussianBlurTest, FlatPictureStaysFlatWhenClampedOrRepeated) {
  for (TileMode tile : {TileMode::Clamp, TileMode::Repeat, TileMode::Mirror}) {
    std::vector<Pixel> px(32 * 16, argb_to_pixel(0xFF336699));
    gaussian_blur(px.data(), 32, 16, 32, 5, 5, tile);
    for (Pixel p : px) ASSERT_EQ(p, argb_to_pixel(0xFF336699));
  }
  std::vector<Pixel> px(64 * 64, argb_to_pixel(0xFF336699));
  gaussian_blur(px.data(), 64, 64, 64, 3, 3, TileMode::Decal);
  EXPECT_LT(pixel_a(px[0]), 100) << "decal fades towards transparent edges";
  EXPECT_EQ(px[32 * 64 + 32], argb_to_pixel(0xFF336699)) << "far from the edges nothing changes";
}

TEST(GaussianBlurTest, NoSigmaLeavesPixelsAlone) {
  std::vector<Pixel> px = {argb_to_pixel(0xFFFF0000), argb_to_pixel(0xFF0000FF)};
  gaussian_blur(px.data(), 2, 1, 2, 0, std::nanf(""), TileMode::Decal);
  EXPECT_EQ(px[0], argb_to_pixel(0xFFFF0000));
  EXPECT_EQ(blur_reach(0), 0);
  EXPECT_GT(blur_reach(10), 20);
}

// Every way through the blur (exact kernel, box passes, each reduction with blocks cut short at the edges),
// on every instruction set: the same pixels everywhere, in place or from one buffer into another, and
// nothing written between rows.
TEST(GaussianBlurTest, EveryInstructionSetBlursAlike) {
  struct Case {
    std::string name;
    std::int32_t w, h;
    std::size_t gap;  // pixels between a row's end and the next row
    float sigma_x, sigma_y;
    TileMode tile;
  };
  const std::vector<Case> cases = {
      {"exact kernel, odd size", 37, 23, 3, 0.6f, 1.7f, TileMode::Clamp},
      {"box passes at full size", 61, 47, 0, 4, 5, TileMode::Decal},
      {"halved, blocks cut at both edges", 61, 47, 5, 7, 9, TileMode::Clamp},
      {"quartered", 67, 45, 3, 13, 14, TileMode::Repeat},
      {"an eighth, narrower than two blocks", 13, 90, 1, 29.3f, 40, TileMode::Mirror},
      {"an eighth, one short row of blocks", 203, 5, 0, 29.3f, 29.3f, TileMode::Decal},
      {"one pixel, huge sigma", 1, 1, 2, 200, 200, TileMode::Decal},
      {"uneven axes share the smaller reduction", 90, 33, 2, 30, 6.5f, TileMode::Clamp},
      {"one axis only", 50, 20, 0, 25, 0, TileMode::Repeat},
  };
  struct Result {
    std::vector<Pixel> pixels;
    std::vector<std::uint8_t> alpha;
  };
  auto blur = [](const Case& k) {
    const std::size_t stride = static_cast<std::size_t>(k.w) + k.gap;
    const std::vector<Pixel> source = textured(k.w, k.h, stride);
    Result r{source, {}};
    gaussian_blur(r.pixels.data(), k.w, k.h, stride, k.sigma_x, k.sigma_y, k.tile);
    // From the source into a buffer of another stride: the same pixels, the source untouched.
    const std::size_t out_stride = static_cast<std::size_t>(k.w) + 7;
    std::vector<Pixel> out(out_stride * static_cast<std::size_t>(k.h), kGapMarker);
    gaussian_blur(source.data(), stride, out.data(), out_stride, k.w, k.h, k.sigma_x, k.sigma_y, k.tile);
    for (std::int32_t y = 0; y < k.h; ++y) {
      for (std::size_t x = 0; x < out_stride; ++x) {
        const Pixel got = out[static_cast<std::size_t>(y) * out_stride + x];
        if (x < static_cast<std::size_t>(k.w)) {
          EXPECT_EQ(got, r.pixels[static_cast<std::size_t>(y) * stride + x]) << k.name << " at " << x << ", " << y;
        } else {
          EXPECT_EQ(got, kGapMarker) << k.name << ": written between rows at " << x << ", " << y;
        }
      }
    }
    for (Pixel p : source) r.alpha.push_back(pixel_a(p));
    gaussian_blur(r.alpha.data(), k.w, k.h, stride, k.sigma_x, k.sigma_y, k.tile);
    for (std::int32_t y = 0; y < k.h; ++y) {
      for (std::size_t x = static_cast<std::size_t>(k.w); x < stride; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * stride + x;
        EXPECT_EQ(r.pixels[i], kGapMarker) << k.name << ": written between rows";
        EXPECT_EQ(r.alpha[i], pixel_a(kGapMarker)) << k.name << ": coverage written between rows";
      }
    }
    return r;
  };

  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  std::vector<Result> first;
  for (const std::int64_t target : targets) {
    ForcedTarget forced(target);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Result got = blur(cases[i]);
      if (first.size() <= i) {
        // A picture the blur left alone would prove nothing below.
        const std::size_t stride = static_cast<std::size_t>(cases[i].w) + cases[i].gap;
        if (cases[i].w > 1) {
          EXPECT_NE(got.pixels, textured(cases[i].w, cases[i].h, stride)) << cases[i].name;
        }
        first.push_back(std::move(got));
        continue;
      }
      EXPECT_EQ(got.pixels, first[i].pixels) << cases[i].name << " on " << hwy::TargetName(target);
      EXPECT_EQ(got.alpha, first[i].alpha) << cases[i].name << " (coverage) on " << hwy::TargetName(target);
    }
  }
}

// One box pass as the blur defines it, lane by lane: the window [i − left, i + right] as a running sum
// (values beyond the line count as 0), added to before it is subtracted from, each value out times `inv`.
std::vector<float> box_pass_by_definition(const std::vector<float>& in, std::int32_t len, std::int32_t lanes,
                                          std::int32_t left, std::int32_t right, float inv) {
  std::vector<float> out(in.size());
  const auto at = [&](std::int32_t i, std::int32_t lane) { return static_cast<std::size_t>(i * lanes + lane); };
  for (std::int32_t lane = 0; lane < lanes; ++lane) {
    float sum = 0;
    for (std::int32_t k = 0; k <= std::min(right, len - 1); ++k) sum += in[at(k, lane)];
    for (std::int32_t i = 0; i < len; ++i) {
      out[at(i, lane)] = sum * inv;
      if (i + 1 + right < len) sum += in[at(i + 1 + right, lane)];
      if (i - left >= 0) sum -= in[at(i - left, lane)];
    }
  }
  return out;
}

// However a line's box passes are run (side by side, or one after another when their windows are too
// wide for that), every instruction set gives the bits of one pass after another: lines shorter than a
// window, uneven windows, one to three boxes. The passes keep whole sums and the last divides by the
// product of the widths, unless that product times 255 leaves a float's 24 bits: then each pass divides by
// its own width.
TEST(LinePlanTest, BoxesGiveTheBitsOfOnePassAfterAnother) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> left, right;
  } cases[] = {
      {"sigma 2", {1, 1, 2}, {1, 1, 2}},
      {"uneven windows", {0, 2, 1}, {3, 0, 4}},
      {"two boxes", {2, 3}, {2, 3}},
      {"one box", {5}, {5}},
      {"wider than the sweep holds", {40, 40, 41}, {41, 40, 41}},
  };
  std::uint32_t state = 99;
  const auto next_value = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 24);  // a byte, as the blur loads them
  };
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  for (const std::int64_t target : targets) {
    ForcedTarget forced(target);
    for (const Case& c : cases) {
      for (const std::int32_t lanes : {detail::kLineLanes, 2 * detail::kLineLanes}) {
        for (const std::int32_t len : {1, 2, 5, 9, 130, 301}) {
          std::vector<float> line(static_cast<std::size_t>(len * lanes));
          for (float& v : line) v = next_value();
          double product = 1;
          for (std::size_t b = 0; b < c.left.size(); ++b) product *= c.left[b] + c.right[b] + 1;
          const bool whole_sums = 255 * product < 16777216.0;
          std::vector<float> expected = line;
          for (std::size_t b = 0; b < c.left.size(); ++b) {
            const float inv = !whole_sums              ? 1.0f / static_cast<float>(c.left[b] + c.right[b] + 1)
                              : b + 1 == c.left.size() ? 1.0f / static_cast<float>(product)
                                                       : 1.0f;
            expected = box_pass_by_definition(expected, len, lanes, c.left[b], c.right[b], inv);
          }
          std::vector<float> tmp(line.size());
          const detail::LinePlan plan{nullptr, 0, c.left.data(), c.right.data(), c.left.size()};
          const float* got = detail::run_line_plan(plan, line.data(), tmp.data(), len, lanes);
          ASSERT_EQ(std::vector<float>(got, got + expected.size()), expected)
              << c.name << ", " << lanes << " lanes, " << len << " long, on " << hwy::TargetName(target);
        }
      }
    }
  }
}

// Blurs running at once on several threads share the pool's workers and the rows each worker keeps
// between tasks: each must still give what it gives alone.
TEST(GaussianBlurTest, BlursAtOnceGiveWhatTheyGiveAlone) {
  struct Job {
    std::int32_t w, h;
    float sigma;
  };
  const std::vector<Job> jobs = {{301, 403, 29.3f}, {300, 410, 13}, {257, 399, 7},
                                 {310, 390, 20},    {283, 405, 9},  {320, 397, 26}};
  auto run = [](const Job& j) {
    std::vector<Pixel> px = textured(j.w, j.h, static_cast<std::size_t>(j.w));
    gaussian_blur(px.data(), j.w, j.h, static_cast<std::size_t>(j.w), j.sigma, j.sigma, TileMode::Clamp);
    return px;
  };
  std::vector<std::vector<Pixel>> alone;
  for (const Job& j : jobs) alone.push_back(run(j));
  // Also with every thread on one kept memory, as an instance's painting is: the rows a call keeps on a
  // pool thread must never be taken for another call's.
  KeptMemory shared;
  for (KeptMemory* memory : {static_cast<KeptMemory*>(nullptr), &shared}) {
    std::vector<int> mismatches(jobs.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      threads.emplace_back([&, i] {
        const KeptMemory::Use use(memory);
        for (int round = 0; round < 10; ++round) mismatches[i] += run(jobs[i]) != alone[i] ? 1 : 0;
      });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < jobs.size(); ++i)
      EXPECT_EQ(mismatches[i], 0) << "job " << i << (memory ? ", on one kept memory" : "");
  }
}

// A blur kept within a window gives the whole blur's pixels there, bit for bit, at full size and at every
// reduction, with the window at the buffer's sides or inside it, for both tile modes.
TEST(GaussianBlurTest, WindowKeepsTheWholeBlursPixels) {
  constexpr std::int32_t kW = 203, kH = 157;
  constexpr std::size_t kStride = 208;
  std::vector<std::uint8_t> source(kStride * kH, 0);
  for (std::int32_t y = 0; y < kH; ++y) {
    for (std::int32_t x = 0; x < kW; ++x) {
      const bool inside = x > 40 && x < 170 && y > 30 && y < 120;
      source[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x)] =
          inside ? static_cast<std::uint8_t>(255 - (x * y) % 37) : static_cast<std::uint8_t>((x + 3 * y) % 11);
    }
  }
  const std::vector<IRect> windows = {{0, 0, kW, kH}, {17, 9, 150, 101}, {0, 50, 64, 157}, {190, 0, 203, 3}};
  for (const float sigma : {1.5f, 5.0f, 9.0f, 20.0f, 61.0f}) {
    for (const TileMode tile : {TileMode::Decal, TileMode::Clamp}) {
      std::vector<std::uint8_t> whole = source;
      gaussian_blur(whole.data(), kW, kH, kStride, sigma, sigma, tile);
      for (const IRect& w : windows) {
        SCOPED_TRACE(::testing::Message() << "sigma " << sigma << ", window " << w.left << "," << w.top << " "
                                          << w.width() << "×" << w.height());
        std::vector<std::uint8_t> buffer = source;
        const auto out_stride = static_cast<std::size_t>(w.width()) + 5;
        std::vector<std::uint8_t> out(out_stride * static_cast<std::size_t>(w.height()), 0);
        gaussian_blur_window(buffer.data(), kW, kH, kStride, w, out.data(), out_stride, sigma, tile);
        int differing = 0;
        for (std::int32_t y = w.top; y < w.bottom; ++y) {
          for (std::int32_t x = w.left; x < w.right; ++x) {
            const std::uint8_t got =
                out[static_cast<std::size_t>(y - w.top) * out_stride + static_cast<std::size_t>(x - w.left)];
            differing += got != whole[static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x)] ? 1 : 0;
          }
        }
        EXPECT_EQ(differing, 0);
      }
    }
  }
}

// A straight ramp blurred by a symmetric kernel stays itself away from the edges, at every reduction;
// what the change of scale adds is its rounding, within one step.
TEST(GaussianBlurTest, RampStaysARampAwayFromTheEdges) {
  constexpr std::int32_t w = 256, h = 24;
  for (float sigma : {3.0f, 8.0f, 14.0f, 29.3f}) {
    SCOPED_TRACE(sigma);
    std::vector<Pixel> px(static_cast<std::size_t>(w) * h);
    std::vector<std::uint8_t> alpha(px.size());
    for (std::size_t i = 0; i < px.size(); ++i) {
      const auto x = static_cast<std::uint8_t>(i % w);
      px[i] = make_pixel(255, x, static_cast<std::uint8_t>(255 - x), 128);
      alpha[i] = x;
    }
    gaussian_blur(px.data(), w, h, w, sigma, sigma, TileMode::Clamp);
    gaussian_blur(alpha.data(), w, h, w, sigma, sigma, TileMode::Clamp);
    const std::int32_t margin = blur_reach(sigma) + 8;
    for (std::int32_t y = 0; y < h; y += 5) {
      for (std::int32_t x = margin; x < w - margin; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
        ASSERT_TRUE(near(test::rgba(px[i]), {x, 255 - x, 128, 255}, 1)) << x << ", " << y;
        ASSERT_NEAR(alpha[i], x, 1) << x << ", " << y;
      }
    }
  }
}

// A blur of part of a picture is the whole picture's blur, bit for bit, beyond its reach from the part's
// sides: for the exact kernel and the box passes, on both axes alike or not; a blur on a smaller copy
// makes no such promise.
TEST(GaussianBlurTest, PartOfAPictureBlursAsTheWholeAwayFromItsSides) {
  // Rows long enough that running sums of divided values would drift into another rounding.
  constexpr std::int32_t w = 3001, h = 83;
  const std::vector<Pixel> picture = noise(w, h, 5);
  const IRect part{1031, 17, 2940, 71};
  for (const auto& [sx, sy] : std::vector<std::pair<float, float>>{{1.3f, 1.3f}, {2, 2}, {3.7f, 2.2f}, {5.9f, 5.5f}}) {
    SCOPED_TRACE(std::to_string(sx) + " × " + std::to_string(sy));
    ASSERT_TRUE(blur_is_local(sx, sy));
    std::vector<Pixel> whole(picture.size()), cut(static_cast<std::size_t>(part.width()) * part.height());
    gaussian_blur(picture.data(), w, whole.data(), w, w, h, sx, sy, TileMode::Clamp);
    gaussian_blur(&picture[static_cast<std::size_t>(part.top) * w + static_cast<std::size_t>(part.left)], w, cut.data(),
                  static_cast<std::size_t>(part.width()), part.width(), part.height(), sx, sy, TileMode::Clamp);
    const std::int32_t rx = blur_reach(sx), ry = blur_reach(sy);
    std::size_t compared = 0;
    for (std::int32_t y = part.top + ry; y < part.bottom - ry; ++y) {
      for (std::int32_t x = part.left + rx; x < part.right - rx; ++x, ++compared) {
        ASSERT_EQ(cut[static_cast<std::size_t>(y - part.top) * part.width() + static_cast<std::size_t>(x - part.left)],
                  whole[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)])
            << x << ", " << y;
      }
    }
    EXPECT_GT(compared, 1500u);
  }
  EXPECT_TRUE(blur_is_local(0, 4));
  EXPECT_FALSE(blur_is_local(8, 8));
  // One axis alone stays at full size, but windows this wide no longer keep whole sums.
  EXPECT_FALSE(blur_is_local(0, 30));
}

// A region blurred frame after frame gives what a blur of the region alone gives, whether it took the last
// region's pixels or not; it takes them only where the picture under both stayed the same, the copy of it
// was kept, the sigma is the same and the blur works at full size.
TEST(RegionBlurTest, GivesTheRegionsOwnBlurAndTakesTheLastOnlyWhereItMay) {
  constexpr std::int32_t w = 300, h = 200;
  std::vector<Pixel> pixels = noise(w, h, 11);
  const auto changed = [&](std::int32_t x, std::int32_t y) {
    pixels[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] ^= 0x00808080u;
  };
  struct Step {
    const char* name;
    IRect region;
    float sigma;
    std::function<void()> before;  // a change of the picture, or none
    bool taken;                    // the last blur's pixels
    bool keep;                     // the picture kept after the blur, for the next
  } steps[] = {
      {"first", {40, 30, 240, 170}, 2, nullptr, false, true},
      {"moved and grown", {43, 27, 245, 171}, 2, nullptr, true, true},
      {"a pixel changed beyond both", {40, 30, 243, 170}, 2, [&] { changed(290, 190); }, true, true},
      {"a pixel changed in common", {40, 30, 243, 170}, 2, [&] { changed(120, 100); }, false, true},
      {"a pixel changed where only this one reaches", {37, 31, 243, 170}, 2, [&] { changed(38, 60); }, true, false},
      {"no copy kept", {38, 31, 243, 170}, 2, nullptr, false, true},
      {"another sigma", {38, 31, 243, 170}, 1.3f, nullptr, false, true},
      {"the exact kernel, moved", {45, 28, 243, 171}, 1.3f, nullptr, true, true},
      {"at the picture's corner", {0, 0, 200, 150}, 1.3f, nullptr, true, true},
      {"along the picture's sides", {0, 0, 203, 152}, 1.3f, nullptr, true, true},
      {"far away", {210, 150, 300, 200}, 1.3f, nullptr, false, true},
      {"a blur on a smaller copy", {200, 140, 300, 200}, 9, nullptr, false, true},
      {"again", {201, 141, 300, 200}, 9, nullptr, false, true},
  };
  RegionBlur blur;
  for (const Step& s : steps) {
    if (s.before) s.before();
    const Image image = Image::from_pixels(w, h, pixels);
    const RegionBlur::Rows got = blur.blur(image, s.region, s.sigma);
    ASSERT_FALSE(got.empty()) << s.name;
    const auto rw = static_cast<std::size_t>(s.region.width());
    std::vector<Pixel> alone(rw * static_cast<std::size_t>(s.region.height()));
    gaussian_blur(&pixels[static_cast<std::size_t>(s.region.top) * w + static_cast<std::size_t>(s.region.left)], w,
                  alone.data(), rw, s.region.width(), s.region.height(), s.sigma, s.sigma, TileMode::Clamp);
    EXPECT_EQ(rows_of(got.pixels, got.stride, s.region.width(), s.region.height()), alone) << s.name;
    EXPECT_EQ(blur.reused(), s.taken) << s.name;
    if (s.keep) blur.keep_source(image);
  }
  // Nothing for a region beyond the picture or empty.
  const Image image = Image::from_pixels(w, h, pixels);
  EXPECT_TRUE(blur.blur(image, {250, 150, 301, 200}, 2).empty());
  EXPECT_TRUE(blur.blur(image, {-1, 0, 20, 20}, 2).empty());
  EXPECT_TRUE(blur.blur(image, {20, 20, 20, 40}, 2).empty());
}

// No blur on either axis: from one buffer into another that is a copy, in place nothing changes.
TEST(GaussianBlurTest, NoSigmaCopiesIntoAnotherBuffer) {
  const std::vector<Pixel> source = textured(9, 4, 9);
  for (float sigma : {0.0f, 0.04f, std::nanf(""), -3.0f}) {
    SCOPED_TRACE(sigma);
    std::vector<Pixel> out(source.size(), 0);
    gaussian_blur(source.data(), 9, out.data(), 9, 9, 4, sigma, sigma, TileMode::Clamp);
    EXPECT_EQ(out, source);
    std::vector<Pixel> same = source;
    gaussian_blur(same.data(), 9, 4, 9, sigma, sigma, TileMode::Clamp);
    EXPECT_EQ(same, source);
  }
}

TEST(MaskFilterTest, BlurSoftensTheEdgeBothWays) {
  Surface s = make_surface();
  Paint p;
  p.color = Color4f::white();
  p.mask_filter = MaskFilter::blur(3);
  s.canvas().draw_rect({16, 16, 48, 48}, p);
  EXPECT_EQ(at(s, 32, 32).a, 255);
  EXPECT_NEAR(at(s, 16, 32).a, 140, 20) << "just inside the edge: a little over half";
  EXPECT_NEAR(at(s, 15, 32).a, 115, 20) << "just outside: a little under half";
  EXPECT_EQ(at(s, 2, 32).a, 0);
  EXPECT_EQ(at(s, 16, 32).a, at(s, 47, 32).a) << "symmetric";
}

TEST(MaskFilterTest, SigmaFollowsTheTransformUnlessTold) {
  auto edge = [](bool respect) {
    Surface s = make_surface();
    Paint p;
    p.color = Color4f::white();
    p.mask_filter = MaskFilter::blur(2, respect);
    s.canvas().scale(2, 2);
    s.canvas().draw_rect({8, 8, 24, 24}, p);
    return at(s, 12, 32).a;  // four pixels outside the scaled edge
  };
  EXPECT_GT(edge(true), edge(false));
  EXPECT_FALSE(MaskFilter::blur(0));
  EXPECT_FALSE(MaskFilter::blur(std::nanf("")));
}

// A shape under a wide blur is drawn at the blur's reduced size; its coverage must still be the full-size
// coverage blurred: a fill partly off the surface, a circle, a turned square, an inverse fill, a stroked and
// filled one, a stroke alone and a hairline, at each reduction, anti-aliased or not.
TEST(MaskFilterTest, WideBlurOfAShapeIsTheFullSizeCoverageBlurred) {
  constexpr std::int32_t kW = 160, kH = 120;
  struct Shape {
    const char* name;
    Path path;
    Matrix turn;
    PaintStyle style = PaintStyle::Fill;
    float width = 0;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"off the edge", Path().add_rect({-30.3f, 20.6f, 90.2f, 140.7f}), Matrix::identity()});
  shapes.push_back({"circle", Path().add_circle(97.5f, 55.25f, 31.7f), Matrix::identity()});
  shapes.push_back({"turned", Path().add_rect({60, 30, 110, 80}), Matrix::rotate_deg(23, 85, 55)});
  Path inverse;
  inverse.add_rect({40.5f, 30.25f, 120.5f, 90.75f});
  inverse.set_fill_type(FillType::InverseWinding);
  shapes.push_back({"inverse", inverse, Matrix::identity()});
  shapes.push_back({"stroked and filled", Path().add_rect({50.5f, 40.5f, 100.5f, 70.5f}), Matrix::identity(),
                    PaintStyle::StrokeAndFill, 9});
  shapes.push_back({"stroke", Path().add_oval({20.5f, 25, 140, 95}), Matrix::identity(), PaintStyle::Stroke, 3.5f});
  shapes.push_back(
      {"hairline", Path().add_rect({30.5f, 30.5f, 130.5f, 90.5f}), Matrix::identity(), PaintStyle::Stroke, 0});
  for (const float sigma : {7.0f, 13.0f, 31.0f}) {
    ASSERT_GT(blur_reduction(sigma), 1);
    const std::int32_t m = blur_reach(sigma) + 8;
    for (const auto& [shape, anti_alias] : std::views::join(std::views::transform(shapes, [](const Shape& s) {
           return std::array<std::pair<const Shape&, bool>, 2>{{{s, true}, {s, false}}};
         }))) {
      SCOPED_TRACE(::testing::Message() << shape.name << ", sigma " << sigma << ", anti-aliased " << anti_alias);
      const bool inverted = shape.path.is_inverse_fill();
      Surface drawn = make_surface(kW, kH);
      Paint paint;
      paint.color = Color4f::white();
      paint.anti_alias = anti_alias;
      paint.style = shape.style;
      paint.stroke_width = shape.width;
      paint.mask_filter = MaskFilter::blur(sigma);
      drawn.canvas().concat(shape.turn);
      drawn.canvas().draw_path(shape.path, paint);
      // The shape's coverage at full size with the margin the blur reads, blurred as one.
      Surface sharp = make_surface(kW + 2 * m, kH + 2 * m);
      Paint plain;
      plain.color = Color4f::white();
      plain.anti_alias = anti_alias;
      plain.style = shape.style;
      plain.stroke_width = shape.width;
      sharp.canvas().translate(static_cast<float>(m), static_cast<float>(m));
      sharp.canvas().concat(shape.turn);
      sharp.canvas().draw_path(shape.path, plain);
      const std::int32_t bw = kW + 2 * m, bh = kH + 2 * m;
      std::vector<std::uint8_t> coverage(static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh));
      for (std::int32_t y = 0; y < bh; ++y) {
        for (std::int32_t x = 0; x < bw; ++x)
          coverage[static_cast<std::size_t>(y) * bw + x] = static_cast<std::uint8_t>(at(sharp, x, y).a);
      }
      gaussian_blur(coverage.data(), bw, bh, static_cast<std::size_t>(bw), sigma, sigma,
                    inverted ? TileMode::Clamp : TileMode::Decal);
      int worst = 0, partial = 0;
      for (std::int32_t y = 0; y < kH; ++y) {
        for (std::int32_t x = 0; x < kW; ++x) {
          const int want = coverage[static_cast<std::size_t>(y + m) * bw + (x + m)];
          worst = std::max(worst, std::abs(at(drawn, x, y).a - want));
          partial += want > 0 && want < 255 ? 1 : 0;
        }
      }
      EXPECT_LE(worst, 2);
      EXPECT_GT(partial, kW * kH / 8) << "the blur is wide across the surface";
    }
  }
}

// The inner-shadow shape: an inverse fill, blurred, inside a clip.
TEST(MaskFilterTest, BlurredInverseFillShadowsInwards) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  Path area;
  area.add_rect({8, 8, 56, 56});
  c.clip_path(area, ClipOp::Intersect, true);
  Path inner;
  inner.add_rect({16, 16, 48, 48});
  inner.set_fill_type(FillType::InverseWinding);
  Paint shadow;
  shadow.color = Color4f::black();
  shadow.anti_alias = true;
  shadow.mask_filter = MaskFilter::blur(2);
  c.draw_path(inner, shadow);
  EXPECT_EQ(at(s, 10, 32).a, 255) << "well outside the inner rect";
  EXPECT_EQ(at(s, 32, 32).a, 0) << "deep inside";
  const int rim = at(s, 17, 32).a;
  EXPECT_GT(rim, 40);
  EXPECT_LT(rim, 200);
  EXPECT_EQ(at(s, 4, 4).a, 0) << "clip";
}

Image half_black_half_white(std::int32_t w, std::int32_t h) {
  std::vector<Pixel> px(static_cast<std::size_t>(w) * h);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x)
      px[static_cast<std::size_t>(y) * w + x] = argb_to_pixel(x < w / 2 ? 0xFF000000 : 0xFFFFFFFF);
  }
  return Image::from_pixels(w, h, std::move(px));
}

TEST(ImageFilterTest, BlurTileModeDecidesWhatLiesBeyondTheInput) {
  const Image image = half_black_half_white(64, 64);
  auto left_edge = [&](TileMode tile) {
    Surface s = make_surface();
    Paint p;
    p.blend_mode = BlendMode::Src;
    p.image_filter = ImageFilter::blur(4, 4, tile);
    s.canvas().draw_image(image, 0, 0, FilterMode::Nearest, &p);
    return at(s, 0, 32);
  };
  EXPECT_EQ(left_edge(TileMode::Clamp), (Rgba{0, 0, 0, 255})) << "black continues";
  const Rgba repeat = left_edge(TileMode::Repeat);
  EXPECT_GT(repeat.r, 40) << "white wraps in from the right side";
  EXPECT_EQ(repeat.a, 255);
  EXPECT_LT(left_edge(TileMode::Decal).a, 200) << "transparency leaks in";
}

// A picture drawn one to one is read where it lies; the same draw as an outline Cairo must fill (an extra
// point along its top edge) goes through a drawn scratch picture. Both must give the same pixels wherever
// the picture sits, whatever the filters and the clip, and every instruction set the same as the first.
TEST(ImageFilterTest, PictureReadInPlaceFiltersLikeTheDrawnOne) {
  const ColorMatrix gray = {0.21f, 0.72f, 0.0722f, 0, 0, 0.21f, 0.72f, 0.0722f, 0, 0,
                            0.21f, 0.72f, 0.0722f, 0, 0, 0,     0,     0,       1, 0};
  struct Case {
    std::string name;
    std::int32_t pw, ph;  // the picture
    float x, y;           // where it is drawn on a 64 × 48 surface
    std::shared_ptr<const ImageFilter> filter;
    BlendMode mode;
    std::function<void(Canvas&)> clip;
  };
  const auto none = [](Canvas&) {};
  const std::vector<Case> cases = {
      {"covering the surface, large sigma", 64, 48, 0, 0, ImageFilter::blur(14, 14, TileMode::Repeat), BlendMode::Src,
       none},
      {"odd offset, small sigma", 37, 29, 5, 7, ImageFilter::blur(1.5f, 1.5f, TileMode::Clamp), BlendMode::SrcOver,
       none},
      {"inside the surface, straight into it", 37, 29, 5, 7, ImageFilter::blur(5, 4, TileMode::Clamp), BlendMode::Src,
       none},
      {"inside a rectangular clip, straight into it", 37, 29, 5, 7, ImageFilter::blur(12, 12, TileMode::Repeat),
       BlendMode::Src,
       [](Canvas& c) {
         c.clip_rect({2, 3, 60, 40});
       }},
      {"past the right and bottom edges", 50, 40, 40, 30, ImageFilter::blur(6, 6, TileMode::Mirror), BlendMode::Src,
       none},
      {"above and left of the surface", 61, 45, -9, -5, ImageFilter::blur(9, 3, TileMode::Clamp), BlendMode::Src, none},
      {"decal grows the picture", 30, 30, 10, 9, ImageFilter::blur(3, 3, TileMode::Decal), BlendMode::SrcOver, none},
      {"sigma zero", 30, 20, 3, 4, ImageFilter::blur(0, 0, TileMode::Clamp), BlendMode::Src, none},
      {"tiny sigma", 30, 20, 3, 4, ImageFilter::blur(0.3f, 0.3f, TileMode::Clamp), BlendMode::Src, none},
      {"grey after the blur", 64, 48, 0, 0, ImageFilter::color_matrix(gray, ImageFilter::blur(8, 8, TileMode::Repeat)),
       BlendMode::Src, none},
      {"grey alone", 40, 30, 11, 13, ImageFilter::color_matrix(gray), BlendMode::Src, none},
      {"clipped to a rectangle", 64, 48, 0, 0, ImageFilter::blur(20, 20, TileMode::Repeat), BlendMode::Src,
       [](Canvas& c) {
         c.clip_rect({7, 5, 50, 33});
       }},
      {"clipped to a circle", 64, 48, 0, 0, ImageFilter::blur(7, 7, TileMode::Repeat), BlendMode::Src,
       [](Canvas& c) {
         Path circle;
         circle.add_circle(30, 22, 15);
         c.clip_path(circle, ClipOp::Intersect, true);
       }},
  };
  auto draw = [](const Case& k, const Image& image, bool as_outline) {
    Surface s = make_surface(64, 48);
    Canvas& c = s.canvas();
    c.clear({0.2f, 0.4f, 0.6f, 1});
    k.clip(c);
    Paint p;
    p.blend_mode = k.mode;
    p.image_filter = k.filter;
    if (!as_outline) {
      c.draw_image(image, k.x, k.y, FilterMode::Nearest, &p);
    } else {
      p.shader =
          *Shader::image(image, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest, Matrix::translate(k.x, k.y));
      const float r = k.x + static_cast<float>(image.width()), b = k.y + static_cast<float>(image.height());
      Path outline;
      outline.move_to(k.x, k.y).line_to(k.x + 1, k.y).line_to(r, k.y).line_to(r, b).line_to(k.x, b).close();
      c.draw_path(outline, p);
    }
    std::vector<Pixel> out;
    for (std::int32_t y = 0; y < s.height(); ++y) {
      for (std::int32_t x = 0; x < s.width(); ++x) out.push_back(s.pixel(x, y));
    }
    return out;
  };
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  std::vector<std::vector<Pixel>> first;
  for (const std::int64_t target : targets) {
    ForcedTarget forced(target);
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const Case& k = cases[c];
      ASSERT_TRUE(k.filter) << k.name;
      const Image image = Image::from_pixels(k.pw, k.ph, textured(k.pw, k.ph, static_cast<std::size_t>(k.pw)));
      const std::vector<Pixel> in_place = draw(k, image, false);
      const std::vector<Pixel> drawn = draw(k, image, true);
      for (std::size_t i = 0; i < drawn.size(); ++i) {
        ASSERT_EQ(test::rgba(in_place[i]), test::rgba(drawn[i]))
            << k.name << " on " << hwy::TargetName(target) << " at " << i % 64 << ", " << i / 64;
      }
      if (first.size() <= c) {
        first.push_back(in_place);
      } else {
        EXPECT_EQ(in_place, first[c]) << k.name << " on " << hwy::TargetName(target) << " against "
                                      << hwy::TargetName(targets[0]);
      }
    }
  }
}

// A scaled picture is drawn before it is blurred: its edge lies where the scale puts it.
TEST(ImageFilterTest, ScaledPictureBlursWhereItIsDrawn) {
  const Image image = half_black_half_white(32, 32);
  Surface s = make_surface();
  s.canvas().clear({1, 0, 0, 1});
  s.canvas().scale(2, 2);
  Paint p;
  p.blend_mode = BlendMode::Src;
  p.image_filter = ImageFilter::blur(1, 1, TileMode::Clamp);
  s.canvas().draw_image(image, 0, 0, FilterMode::Nearest, &p);
  EXPECT_EQ(at(s, 20, 40), (Rgba{0, 0, 0, 255})) << "black well left of the scaled edge";
  EXPECT_EQ(at(s, 44, 40), (Rgba{255, 255, 255, 255})) << "white well right of it";
  const Rgba edge = at(s, 31, 40);
  EXPECT_GT(edge.r, 40) << "the edge at 32, softened";
  EXPECT_LT(edge.r, 128);
  EXPECT_EQ(at(s, 63, 63), (Rgba{255, 255, 255, 255})) << "the picture covers the surface";
}

TEST(ImageFilterTest, BlurredDrawRespectsTheClip) {
  const Image image = half_black_half_white(64, 64);
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.clear({1, 0, 0, 1});
  Path circle;
  circle.add_circle(32, 32, 16);
  c.clip_path(circle, ClipOp::Intersect, true);
  Paint p;
  p.blend_mode = BlendMode::Src;
  p.image_filter = ImageFilter::blur(3, 3, TileMode::Repeat);
  c.draw_image_rect(image, {0, 0, 64, 64}, {0, 0, 64, 64}, FilterMode::Nearest, &p);
  EXPECT_EQ(at(s, 2, 2), (Rgba{255, 0, 0, 255})) << "outside the clip";
  const Rgba mid = at(s, 32, 32);
  EXPECT_GT(mid.r, 60);
  EXPECT_LT(mid.r, 200);
  EXPECT_EQ(mid.r, mid.g) << "grey across the blurred boundary";
}

TEST(ImageFilterTest, ColorMatrixAfterBlurMakesGrey) {
  const ColorMatrix gray = {0.21f, 0.72f, 0.0722f, 0, 0, 0.21f, 0.72f, 0.0722f, 0, 0,
                            0.21f, 0.72f, 0.0722f, 0, 0, 0,     0,     0,       1, 0};
  std::vector<Pixel> red(16 * 16, argb_to_pixel(0xFFFF0000));
  const Image image = Image::from_pixels(16, 16, std::move(red));
  Surface s = make_surface(16, 16);
  Paint p;
  p.image_filter = ImageFilter::color_matrix(gray, ImageFilter::blur(2, 2, TileMode::Repeat));
  s.canvas().draw_image(image, 0, 0, FilterMode::Nearest, &p);
  EXPECT_TRUE(near(at(s, 8, 8), {54, 54, 54, 255}, 1));
}

TEST(ImageFilterTest, ColorMatrixKeepsAlphaAndWorksUnpremultiplied) {
  const ColorMatrix gray = {0.21f, 0.72f, 0.0722f, 0, 0, 0.21f, 0.72f, 0.0722f, 0, 0,
                            0.21f, 0.72f, 0.0722f, 0, 0, 0,     0,     0,       1, 0};
  const Image image = Image::from_pixels(1, 1, {argb_to_pixel(0x80FF0000)});
  Surface s = make_surface(1, 1);
  Paint p;
  p.blend_mode = BlendMode::Src;
  p.image_filter = ImageFilter::color_matrix(gray);
  s.canvas().draw_image(image, 0, 0, FilterMode::Nearest, &p);
  EXPECT_TRUE(near(at(s, 0, 0), {27, 27, 27, 128}, 1));
}

TEST(ImageFilterTest, ImageSourceCropsScalesAndBlurs) {
  // The triangle censor's seed picture: a region of the frame moved to the origin, then blurred.
  std::vector<Pixel> px(32 * 32, argb_to_pixel(0xFF000000));
  for (std::int32_t y = 8; y < 16; ++y) {
    for (std::int32_t x = 8; x < 16; ++x) px[static_cast<std::size_t>(y) * 32 + x] = argb_to_pixel(0xFFFFFFFF);
  }
  const Image frame = Image::from_pixels(32, 32, std::move(px));
  Surface aux = make_surface(8, 8);
  Paint p;
  p.image_filter = ImageFilter::image(frame, {8, 8, 16, 16}, {0, 0, 8, 8}, FilterMode::Nearest);
  ASSERT_TRUE(p.image_filter);
  aux.canvas().draw_paint(p);
  EXPECT_EQ(at(aux, 0, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(aux, 7, 7), (Rgba{255, 255, 255, 255}));
  Surface blurred = make_surface(8, 8);
  Paint q;
  q.image_filter = ImageFilter::blur(1, 1, TileMode::Clamp,
                                     ImageFilter::image(frame, {4, 4, 12, 12}, {0, 0, 8, 8}, FilterMode::Nearest));
  blurred.canvas().draw_paint(q);
  EXPECT_EQ(at(blurred, 0, 0).r, 0);
  EXPECT_EQ(at(blurred, 7, 7).r, 255);
  EXPECT_GT(at(blurred, 4, 6).r, 0);
  EXPECT_LT(at(blurred, 4, 6).r, 255);
  EXPECT_FALSE(ImageFilter::image(Image(), {0, 0, 1, 1}, {0, 0, 1, 1}, FilterMode::Nearest));
  EXPECT_FALSE(ImageFilter::blur(-1, 1, TileMode::Clamp));
}

TEST(ImageFilterTest, ImageSourceAtWholePixelsShowsTheImagePixelsUnchanged) {
  // A translucent frame of unrelated neighbours: any filtering or shifted row would show.
  constexpr std::int32_t kSide = 40;
  std::vector<Pixel> px(static_cast<std::size_t>(kSide) * kSide);
  for (std::size_t i = 0; i < px.size(); ++i) {
    const auto a = static_cast<std::uint32_t>((i * 97) % 256), c = (static_cast<std::uint32_t>(i) * 2654435761u) >> 8;
    px[i] = make_pixel(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>((c & 0xFF) % (a + 1)),
                       static_cast<std::uint8_t>(((c >> 8) & 0xFF) % (a + 1)),
                       static_cast<std::uint8_t>(((c >> 16) & 0xFF) % (a + 1)));
  }
  const Image frame = Image::from_pixels(kSide, kSide, std::vector<Pixel>(px));
  struct Case {
    const char* name;
    FilterMode filter;
    Rect src;
    float tx, ty;
  } cases[] = {
      {"nearest", FilterMode::Nearest, {3, 5, 30, 26}, 0, 0},
      {"linear", FilterMode::Linear, {0, 0, 40, 40}, 0, 0},
      {"cubic", FilterMode::Cubic, {7, 2, 33, 39}, 0, 0},
      {"cubic, canvas moved", FilterMode::Cubic, {10, 11, 31, 29}, 4, 3},
      {"cubic, beyond the frame: the edge repeats", FilterMode::Cubic, {30, 30, 45, 44}, 0, 0},
  };
  for (const Case& c : cases) {
    const auto w = static_cast<std::int32_t>(c.src.width()), h = static_cast<std::int32_t>(c.src.height());
    Surface s = make_surface(w + 4, h + 3);
    s.canvas().translate(c.tx, c.ty);
    Paint p;
    p.image_filter = ImageFilter::image(frame, c.src, Rect::from_wh(c.src.width(), c.src.height()), c.filter);
    ASSERT_TRUE(p.image_filter) << c.name;
    s.canvas().draw_paint(p);
    int differ = 0;
    for (std::int32_t y = 0; y < h; ++y) {
      for (std::int32_t x = 0; x < w; ++x) {
        const auto sx = std::min<std::int32_t>(static_cast<std::int32_t>(c.src.left) + x, kSide - 1);
        const auto sy = std::min<std::int32_t>(static_cast<std::int32_t>(c.src.top) + y, kSide - 1);
        differ += s.pixel(x + static_cast<std::int32_t>(c.tx), y + static_cast<std::int32_t>(c.ty)) !=
                  px[static_cast<std::size_t>(sy) * kSide + static_cast<std::size_t>(sx)];
      }
    }
    EXPECT_EQ(differ, 0) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::canvas
