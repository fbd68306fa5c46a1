#pragma once

// Float to integer conversions of the painters. A plain C++ conversion of a value outside the target's
// range is undefined, and configuration values reach these conversions unchecked; so every one
// saturates at the target's range, and not-a-number gives 0.

#include <cmath>
#include <concepts>
#include <limits>

namespace tessaly::censoring {

inline constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Truncates toward zero, then saturates.
template <std::integral I>
I saturate_cast(double v) {
  if (std::isnan(v)) return 0;
  // The bounds as doubles: the high one rounds up to 2^n for 64-bit types, so compare with >=.
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Round to the nearest integer, halves away from zero; the result stays a float.
inline float rnd(float v) { return std::round(v); }

// max and min that pass over a not-a-number operand.
inline float max_num(float a, float b) { return std::fmax(a, b); }
inline float min_num(float a, float b) { return std::fmin(a, b); }

// Lengths of the area settings in pixels, taken at most as the editors' largest: beyond them an area is
// faded out or filled by its border already, and only the blurs, strokes and areas' bounds would grow. A
// length that is no number stays one.
inline float feather_pixels(float feathering, float scale) { return (feathering > 500 ? 500 : feathering) * scale; }
inline float stroke_pixels(float size, float scale) { return (size > 100 ? 100 : size) * scale; }

}  // namespace tessaly::censoring
