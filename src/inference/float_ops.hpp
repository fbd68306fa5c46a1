#pragma once

// Box arithmetic rules shared by decoding, fusion and the section merge: a minimum or maximum of two
// floats takes the other operand when one is not a number, and conversions to integers truncate toward
// zero and saturate, with NaN giving 0.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessaly::inference {

// std::fmin/std::fmax already ignore a NaN operand.
inline float min_f(float a, float b) { return std::fmin(a, b); }
inline float max_f(float a, float b) { return std::fmax(a, b); }

inline std::uint32_t saturating_u32(float value) {
  if (!(value > 0.0f)) return 0;  // NaN and negatives
  // 4294967040 is the largest float below 2^32.
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

inline std::int32_t saturating_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace tessaly::inference
