// The compositing rows against the per-pixel blend, on every instruction set the machine has.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "canvas/blend.hpp"
#include "canvas/detail/composite_rows.hpp"
#include "canvas/pixel_rows.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::ForcedTarget;
using test::near;
using test::rgba;

// What a pixel of a per-pixel draw becomes: the blend, then the coverage by the mode's rule.
Pixel reference(BlendMode mode, const Pixel* src, Float4 color, float scale, std::uint8_t m, Pixel dst) {
  if (m == 0) return dst;
  const Float4 d = pixel_to_float4(dst);
  const Float4 s = src ? pixel_to_float4(*src) * scale : color;
  const Float4 b = blend(mode, s, d);
  if (m == 255) return float4_to_pixel(b);
  const float c = static_cast<float>(m) / 255.0f;
  return float4_to_pixel(mode == BlendMode::Plus ? d + s * c : d + (b - d) * c);
}

// Source over on premultiplied 8-bit pixels, rounded as Cairo blends: d = s + d × (255 − s.alpha) / 255,
// each product rounded to the nearest and each sum saturating at 255.
Pixel cairo_over(Pixel s, Pixel d) {
  const std::uint32_t keep = 255 - (s >> 24);
  Pixel out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t t = ((d >> shift) & 0xFF) * keep + 0x80;
    const std::uint32_t v = std::min<std::uint32_t>(((s >> shift) & 0xFF) + (((t >> 8) + t) >> 8), 255);
    out |= v << shift;
  }
  return out;
}

// Premultiplied pixels of every alpha.
std::vector<Pixel> pixels(std::size_t n, std::uint32_t seed) {
  std::vector<Pixel> out;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const auto a = static_cast<std::uint8_t>(seed >> 24);
    auto channel = [&](int shift) { return static_cast<std::uint8_t>(((seed >> shift) & 0xFF) * a / 255); };
    out.push_back(make_pixel(a, channel(0), channel(8), channel(16)));
  }
  return out;
}

TEST(BlendRowTest, EveryModeMatchesThePixelBlendThroughEveryCoverage) {
  // More than one vector of the widest set, and a tail.
  constexpr std::size_t kN = 37;
  const std::vector<Pixel> src = pixels(kN, 1), dst = pixels(kN, 2);
  std::vector<std::uint8_t> coverage;
  for (std::size_t i = 0; i < kN; ++i) coverage.push_back(static_cast<std::uint8_t>(i % 3 == 0 ? 255 : i * 29));
  coverage[4] = 0;
  const Float4 color = premultiply({0.2f, 0.7f, 0.4f, 0.6f});
  const BlendMode modes[] = {BlendMode::Clear,   BlendMode::Src,   BlendMode::Dst,   BlendMode::SrcOver,
                             BlendMode::DstOver, BlendMode::SrcIn, BlendMode::DstIn, BlendMode::SrcOut,
                             BlendMode::DstOut,  BlendMode::Plus};
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    ForcedTarget forced(target);
    for (const BlendMode mode : modes) {
      for (const bool picture : {true, false}) {
        for (const float scale : {1.0f, 0.5f}) {
          for (const bool covered : {true, false}) {
            std::vector<Pixel> out(kN);
            blend_row(mode, {picture ? src.data() : nullptr, color, scale, covered ? coverage.data() : nullptr,
                             dst.data(), out.data(), kN});
            for (std::size_t i = 0; i < kN; ++i) {
              const Pixel expected = reference(mode, picture ? &src[i] : nullptr, color, scale,
                                               covered ? coverage[i] : std::uint8_t{255}, dst[i]);
              ASSERT_TRUE(near(rgba(out[i]), rgba(expected), 1))
                  << hwy::TargetName(target) << ", mode " << static_cast<int>(mode)
                  << (picture ? ", picture" : ", colour") << ", scale " << scale
                  << (covered ? ", coverage " : ", full coverage ") << static_cast<int>(coverage[i]) << ", pixel " << i;
            }
          }
        }
      }
    }
  }
}

// Whole vectors with no coverage, and under source over a picture's clear pixels, are passed over: their
// pixels must still come out as they were, in place and into another row.
TEST(BlendRowTest, UncoveredAndClearStretchesKeepTheirPixels) {
  // Several vectors of the widest set: the first two uncovered, then clear source pixels across the rest
  // of the coverage's changes.
  constexpr std::size_t kN = 100;
  std::vector<Pixel> src = pixels(kN, 5);
  std::fill(src.begin() + 40, src.begin() + 90, Pixel{0});
  const std::vector<Pixel> dst = pixels(kN, 6);
  std::vector<std::uint8_t> coverage(kN, 0);
  for (std::size_t i = 32; i < kN; ++i) coverage[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 255 : i * 7);
  const Float4 color = premultiply({0.9f, 0.1f, 0.3f, 0.8f});
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    ForcedTarget forced(target);
    for (const BlendMode mode : {BlendMode::SrcOver, BlendMode::Src, BlendMode::Plus}) {
      for (const bool in_place : {false, true}) {
        std::vector<Pixel> out = in_place ? dst : std::vector<Pixel>(kN, 0xDEADBEEFu);
        blend_row(mode, {src.data(), color, 1.0f, coverage.data(), in_place ? out.data() : dst.data(), out.data(), kN});
        for (std::size_t i = 0; i < kN; ++i) {
          const bool kept = coverage[i] == 0 || (mode == BlendMode::SrcOver && src[i] == 0);
          const Pixel expected = kept ? dst[i] : reference(mode, &src[i], color, 1.0f, coverage[i], dst[i]);
          ASSERT_TRUE(kept ? out[i] == expected : near(rgba(out[i]), rgba(expected), 1))
              << hwy::TargetName(target) << ", mode " << static_cast<int>(mode) << (in_place ? ", in place" : "")
              << ", pixel " << i;
        }
      }
    }
  }
}

// The blended row of a blender through the coverage, written over the old pixels in place.
TEST(BlendRowTest, CoverRowBlendsByCoverageInPlace) {
  constexpr std::size_t kN = 21;
  const std::vector<Pixel> blended = pixels(kN, 3);
  std::vector<Pixel> dst = pixels(kN, 4);
  const std::vector<Pixel> old = dst;
  std::vector<std::uint8_t> coverage;
  for (std::size_t i = 0; i < kN; ++i) coverage.push_back(static_cast<std::uint8_t>(i * 13));
  coverage[1] = 255;
  cover_row(coverage.data(), dst.data(), blended.data(), dst.data(), kN);
  for (std::size_t i = 0; i < kN; ++i) {
    const Float4 d = pixel_to_float4(old[i]);
    const float c = static_cast<float>(coverage[i]) / 255.0f;
    const Pixel expected = coverage[i] == 0     ? old[i]
                           : coverage[i] == 255 ? blended[i]
                                                : float4_to_pixel(d + (pixel_to_float4(blended[i]) - d) * c);
    ASSERT_TRUE(near(rgba(dst[i]), rgba(expected), 1)) << "pixel " << i;
  }
}

// Source over in whole numbers, on every instruction set, equals the scalar rule for every source alpha
// against every destination byte, with sources whose colours exceed their alpha (the sum saturates).
TEST(BlendRowTest, OverRowEqualsTheWholeNumberRuleOnEveryTarget) {
  std::vector<Pixel> src, dst;
  for (std::uint32_t a = 0; a < 256; ++a) {
    for (std::uint32_t d = 0; d < 256; ++d) {
      src.push_back(make_pixel(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a / 2),
                               static_cast<std::uint8_t>(255 - a), static_cast<std::uint8_t>((a * 7 + d) & 0xFF)));
      dst.push_back(make_pixel(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(255 - d),
                               static_cast<std::uint8_t>(d / 3), static_cast<std::uint8_t>(d ^ 0x5A)));
    }
  }
  // A tail shorter than a vector.
  src.resize(src.size() - 3);
  dst.resize(src.size());
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    ForcedTarget forced(target);
    std::vector<Pixel> row = dst;
    detail::cairo_over_row(src.data(), row.data(), row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      ASSERT_EQ(row[i], cairo_over(src[i], dst[i])) << hwy::TargetName(target) << ", pixel " << i;
    }
  }
}

// Source through coverage, and source over an opaque picture or colour, is the lerp of each channel rounded
// to the nearest whole number: the float blend of one channel gives exactly that for every source (a
// picture's byte or a colour's), destination and coverage, and so does every instruction set's row for
// pictures and colours whose channels each take every value.
TEST(BlendRowTest, SourceAndOpaqueSourceOverAreTheRoundedLerpOfEveryValue) {
  const auto lerp = [](std::uint32_t s, std::uint32_t d, std::uint32_t c) {
    return (s * c + d * (255 - c) + 127) / 255;
  };
  const auto lerp_pixel = [&](Pixel s, Pixel d, std::uint32_t c) {
    Pixel out = 0;
    for (int shift = 0; shift < 32; shift += 8) out |= lerp((s >> shift) & 0xFF, (d >> shift) & 0xFF, c) << shift;
    return out;
  };
  for (std::uint32_t c = 1; c < 256; ++c) {
    const float cf = static_cast<float>(c) / 255.0f;
    for (std::uint32_t s = 0; s < 256; ++s) {
      const float picture = pixel_to_float4(make_pixel(static_cast<std::uint8_t>(s), 0, 0, 0)).a;
      const float colour = Color4f::from_argb(s << 24).a;
      for (std::uint32_t d = 0; d < 256; ++d) {
        const float df = pixel_to_float4(make_pixel(static_cast<std::uint8_t>(d), 0, 0, 0)).a;
        for (const float sf : {picture, colour}) {
          ASSERT_EQ(unit_to_byte(df + (sf - df) * cf), lerp(s, d, c)) << "s " << s << ", d " << d << ", c " << c;
        }
      }
    }
  }
  // Each channel runs through every value against every destination value.
  const auto spread = [](std::uint32_t v, bool opaque) {
    return make_pixel(opaque ? std::uint8_t{255} : static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v ^ 0x5A),
                      static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(v * 7));
  };
  std::vector<Pixel> dst;
  std::vector<std::uint8_t> coverage;
  for (std::uint32_t c = 0; c < 256; ++c) {
    for (std::uint32_t d = 0; d < 256; ++d) {
      dst.push_back(spread(d, false));
      coverage.push_back(static_cast<std::uint8_t>(c));
    }
  }
  std::vector<Pixel> out(dst.size());
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    ForcedTarget forced(target);
    for (const BlendMode mode : {BlendMode::Src, BlendMode::SrcOver}) {
      for (std::uint32_t s = 0; s < 256; ++s) {
        // A picture (opaque under source over) and an opaque colour of the settings.
        const std::vector<Pixel> src(dst.size(), spread(s, mode == BlendMode::SrcOver));
        const Pixel solid = spread(s, true);
        for (const bool picture : {true, false}) {
          const Pixel source = picture ? src.front() : solid;
          blend_row(mode, {picture ? src.data() : nullptr, premultiply(Color4f::from_argb(solid)), 1.0f,
                           coverage.data(), dst.data(), out.data(), out.size()});
          for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], lerp_pixel(source, dst[i], coverage[i]))
                << hwy::TargetName(target) << ", mode " << static_cast<int>(mode)
                << (picture ? ", picture " : ", colour ") << s << ", pixel " << i;
          }
        }
      }
    }
  }
}

TEST(BlendRowTest, CoverageStretchesTileTheRowAndHoldWhatTheySay) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> coverage;
    std::size_t stretches;
  };
  auto row = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
    std::vector<std::uint8_t> out;
    for (const auto& [count, value] : runs) out.insert(out.end(), count, value);
    return out;
  };
  const std::vector<Case> cases = {
      {"all none", row({{64, 0}}), 1},
      {"all full", row({{48, 255}}), 1},
      {"none, full, none on chunk edges", row({{32, 0}, {32, 255}, {16, 0}}), 3},
      {"edges inside chunks", row({{20, 0}, {28, 255}, {3, 128}, {13, 255}}), 4},
      {"one partial byte in a full run", row({{16, 255}, {7, 255}, {1, 254}, {8, 255}, {16, 255}}), 3},
      {"a short tail of full coverage", row({{16, 0}, {9, 255}}), 2},
      {"shorter than a chunk", row({{5, 0}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0, count = 0;
    for_each_coverage_stretch(c.coverage.data(), c.coverage.size(), [&](std::size_t from, std::size_t to, Coverage k) {
      ASSERT_EQ(from, next);
      ASSERT_LT(from, to);
      for (std::size_t i = from; i < to; ++i) {
        if (k == Coverage::None) {
          ASSERT_EQ(c.coverage[i], 0) << "at " << i;
        } else if (k == Coverage::Full) {
          ASSERT_EQ(c.coverage[i], 255) << "at " << i;
        }
      }
      next = to;
      ++count;
    });
    EXPECT_EQ(next, c.coverage.size());
    EXPECT_EQ(count, c.stretches);
  }
  std::size_t calls = 0;
  for_each_coverage_stretch(nullptr, 10, [&](std::size_t from, std::size_t to, Coverage k) {
    EXPECT_EQ(from, 0u);
    EXPECT_EQ(to, 10u);
    EXPECT_EQ(k, Coverage::Full);
    ++calls;
  });
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace tessaly::canvas
