#pragma once

// How a colour meets a pixel, one pixel at a time: the formulas of blend_formulas-inl.hpp in scalar form,
// over a pixel's premultiplied floats (Float4, a float a channel) and its 32-bit words (a channel or two
// in each). canvas/pixel_vectors-inl.hpp makes the vector forms of the same formulas.

#include <algorithm>
#include <cstdint>

#include "canvas/color.hpp"

namespace tessaly::canvas::formula {

inline float inverse(float v) { return 1.0f - v; }
// std::min(v, 1): a NaN stays.
inline Float4 min_one(const Float4& c) {
  return {std::min(c.r, 1.0f), std::min(c.g, 1.0f), std::min(c.b, 1.0f), std::min(c.a, 1.0f)};
}
inline Float4 transparent_like(const Float4&) { return {}; }

inline std::uint32_t splat(std::uint32_t, std::uint32_t k) { return k; }
template <int kBits>
std::uint32_t shift_right(std::uint32_t x) {
  return x >> kBits;
}
template <int kBits>
std::uint32_t shift_left(std::uint32_t x) {
  return x << kBits;
}
inline std::uint32_t min_255(std::uint32_t x) { return std::min<std::uint32_t>(x, 255); }

#include "canvas/blend_formulas-inl.hpp"  // IWYU pragma: export

}  // namespace tessaly::canvas::formula

namespace tessaly::canvas {

// The blend of one premultiplied source over one premultiplied destination.
inline Float4 blend(BlendMode mode, Float4 s, Float4 d) {
  switch (mode) {
    case BlendMode::Clear:
      return formula::blend<BlendMode::Clear>(s, d);
    case BlendMode::Src:
      return formula::blend<BlendMode::Src>(s, d);
    case BlendMode::Dst:
      return formula::blend<BlendMode::Dst>(s, d);
    case BlendMode::SrcOver:
      return formula::blend<BlendMode::SrcOver>(s, d);
    case BlendMode::DstOver:
      return formula::blend<BlendMode::DstOver>(s, d);
    case BlendMode::SrcIn:
      return formula::blend<BlendMode::SrcIn>(s, d);
    case BlendMode::DstIn:
      return formula::blend<BlendMode::DstIn>(s, d);
    case BlendMode::SrcOut:
      return formula::blend<BlendMode::SrcOut>(s, d);
    case BlendMode::DstOut:
      return formula::blend<BlendMode::DstOut>(s, d);
    case BlendMode::Plus:
      return formula::blend<BlendMode::Plus>(s, d);
  }
  return s;
}

}  // namespace tessaly::canvas
