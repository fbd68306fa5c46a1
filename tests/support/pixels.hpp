#pragma once

// A surface's pixels read back in tests, the hash pinned frames are checked by, and a comparison of two
// frames that says where they first differ.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/color.hpp"
#include "canvas/image.hpp"
#include "canvas/surface.hpp"

namespace tessaly::testing {

// Every pixel of the surface, row by row.
inline std::vector<canvas::Pixel> pixels_of(canvas::Surface& surface) {
  const canvas::Image snap = surface.snapshot();
  return {snap.pixels().begin(), snap.pixels().end()};
}

// `height` rows of `width` pixels, row y at `first` + y × `stride`, one after another.
inline std::vector<canvas::Pixel> rows_of(const canvas::Pixel* first, std::size_t stride, std::int32_t width,
                                          std::int32_t height) {
  std::vector<canvas::Pixel> rows;
  rows.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (std::int32_t y = 0; y < height; ++y) {
    const canvas::Pixel* row = first + static_cast<std::size_t>(y) * stride;
    rows.insert(rows.end(), row, row + width);
  }
  return rows;
}

// FNV-1a with one step per 32-bit word (a pixel, a random draw), the rule the pinned hashes were taken with.
inline constexpr std::uint64_t kHashStart = 0xcbf29ce484222325u;
inline std::uint64_t hash_step(std::uint64_t hash, std::uint32_t word) { return (hash ^ word) * 0x100000001b3u; }
inline std::uint64_t pixel_hash(std::span<const canvas::Pixel> pixels, std::uint64_t hash = kHashStart) {
  for (const canvas::Pixel p : pixels) hash = hash_step(hash, p);
  return hash;
}

// What a failed pinned hash reports when no reference frame is at hand: the hash and the frame's size.
inline std::string hash_text(std::uint64_t hash, std::int32_t width, std::int32_t height) {
  std::ostringstream out;
  out << "0x" << std::hex << hash << std::dec << " over " << width << " x " << height << " pixels";
  return out.str();
}

// For EXPECT_PRED_FORMAT3(same_pixels, a, b, width): equal frames of `width` pixels a row, or where they
// first differ, both pixels there, each channel's difference and how many pixels differ.
inline ::testing::AssertionResult same_pixels(const char* a_text, const char* b_text, const char*,
                                              std::span<const canvas::Pixel> a, std::span<const canvas::Pixel> b,
                                              std::int32_t width) {
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << a_text << " has " << a.size() << " pixels, " << b_text << " " << b.size();
  }
  std::size_t first = a.size(), count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (count++ == 0) first = i;
  }
  if (count == 0) return ::testing::AssertionSuccess();
  const auto w = static_cast<std::size_t>(width > 0 ? width : 1);
  const canvas::Pixel p = a[first], q = b[first];
  const auto diff = [](std::uint8_t x, std::uint8_t y) { return static_cast<int>(x) - static_cast<int>(y); };
  std::ostringstream out;
  out << a_text << " and " << b_text << " differ in " << count << " pixels, first at (" << first % w << ", "
      << first / w << "): 0x" << std::hex << p << " against 0x" << q << std::dec << " (a, r, g, b differ by "
      << diff(canvas::pixel_a(p), canvas::pixel_a(q)) << ", " << diff(canvas::pixel_r(p), canvas::pixel_r(q)) << ", "
      << diff(canvas::pixel_g(p), canvas::pixel_g(q)) << ", " << diff(canvas::pixel_b(p), canvas::pixel_b(q)) << ")";
  return ::testing::AssertionFailure() << out.str();
}

}  // namespace tessaly::testing
