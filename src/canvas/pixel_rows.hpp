#pragma once

// Rows of the canvas's own compositing, in vector form for the best instruction set the machine has
// (chosen on first use). Each blend mode has its own row loop.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "canvas/color.hpp"

namespace tessaly::canvas {

// One row of a per-pixel draw.
struct BlendRowArgs {
  const Pixel* src = nullptr;  // the source picture's row; null: `color` everywhere
  Float4 color;                // premultiplied
  float src_scale = 1;         // multiplies the source picture (a paint's alpha)
  // The shape's coverage, 0..255; null: covered everywhere. Coverage blends the result with the old
  // pixel, except under Plus, which adds the source scaled by the coverage.
  const std::uint8_t* coverage = nullptr;
  const Pixel* dst = nullptr;
  Pixel* out = nullptr;  // may be `dst`
  std::size_t n = 0;
};

// What a stretch of a coverage row holds.
enum class Coverage : std::uint8_t { None, Full, Partial };

// Calls `f(from, to, kind)` for the stretches of a coverage row, in order: runs of whole chunks of
// `kChunk` bytes that are all 0 (None) or all 255 (Full), and everything between them (Partial, a short
// tail too). No coverage at all is one Full stretch. Blending a Full stretch as uncovered, and leaving a
// None stretch alone, gives the pixels the coverage rule gives.
template <class F>
void for_each_coverage_stretch(const std::uint8_t* coverage, std::size_t n, F&& f) {
  if (!coverage) {
    f(std::size_t{0}, n, Coverage::Full);
    return;
  }
  if (n == 0) return;
  constexpr std::size_t kChunk = 16;
  auto kind_at = [&](std::size_t i) {
    if (i + kChunk > n) return Coverage::Partial;
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, coverage + i, 8);
    std::memcpy(&hi, coverage + i + 8, 8);
    if ((lo | hi) == 0) return Coverage::None;
    if ((lo & hi) == ~std::uint64_t{0}) return Coverage::Full;
    return Coverage::Partial;
  };
  std::size_t start = 0;
  Coverage kind = kind_at(0);
  for (std::size_t i = kChunk; i < n; i += kChunk) {
    const Coverage next = kind_at(i);
    if (next == kind) continue;
    f(start, i, kind);
    start = i;
    kind = next;
  }
  f(start, n, kind);
}

// out = blend(mode, src, dst) through the coverage.
void blend_row(BlendMode mode, const BlendRowArgs& row);
// out = `blended` (a blender's result) through the coverage, over the old pixels `dst`.
void cover_row(const std::uint8_t* coverage, const Pixel* dst, const Pixel* blended, Pixel* out, std::size_t n);
// row = src over row on premultiplied pixels, in whole numbers: d = s + d × (255 − s.alpha) / 255, each
// product rounded as Cairo's compositor rounds it and each sum saturating at 255.
void over_row(const Pixel* src, Pixel* row, std::size_t n);

}  // namespace tessaly::canvas
