/*
 * Gives canvas tests readable pixel values and a way to pin the vector code to one instruction
 * set. A probe turns a surface pixel into plain channels, which compare exactly or within a
 * tolerance and print as text on failure. Forcing a target changes Highway's global state.
 */
#pragma once

// Pixel probes for canvas tests: surfaces are small, probes read premultiplied bytes.

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "canvas/surface.hpp"

namespace tessaly::canvas::test {

// Premultiplied channels of one pixel, 0..255.
struct Rgba {
  // Ints rather than bytes, so a difference such as 126 - 128 stays -2.
  int r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline Rgba rgba(Pixel p) { return {pixel_r(p), pixel_g(p), pixel_b(p), pixel_a(p)}; }

inline std::string to_string(const Rgba& c) { return fmt::format("rgba({}, {}, {}, {})", c.r, c.g, c.b, c.a); }
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Rgba.
inline void PrintTo(const Rgba& c, std::ostream* os) { *os << to_string(c); }

// The tolerance is inclusive and applies to each channel alone: with 1, an expected 127 accepts
// 126 to 128.
inline ::testing::AssertionResult near(const Rgba& actual, const Rgba& expected, int tolerance) {
  if (std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
      std::abs(actual.b - expected.b) <= tolerance && std::abs(actual.a - expected.a) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << to_string(actual) << " is not within " << tolerance << " of "
                                       << to_string(expected);
}

inline Surface make_surface(std::int32_t w = 64, std::int32_t h = 64) {
  auto s = Surface::make(w, h);
  if (!s) throw std::runtime_error("surface");
  return std::move(*s);
}

inline Rgba at(Surface& s, std::int32_t x, std::int32_t y) { return rgba(s.pixel(x, y)); }

// Makes the vector code's dispatch choose `target` (one of hwy::SupportedAndGeneratedTargets()), and the
// machine's best again when it goes.
class ForcedTarget {
 public:
  explicit ForcedTarget(std::int64_t target) {
    hwy::SetSupportedTargetsForTest(target);
    // The dispatch caches its choice, so it must be updated after the supported set changes.
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
  }
  ~ForcedTarget() {
    // Zero lifts the restriction entirely, so an inner object of a nested pair would also end the
    // outer one's.
    hwy::SetSupportedTargetsForTest(0);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
  }
  ForcedTarget(const ForcedTarget&) = delete;
  ForcedTarget& operator=(const ForcedTarget&) = delete;
};

}  // namespace tessaly::canvas::test
