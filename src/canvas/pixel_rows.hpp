#pragma once

// Rows of the canvas's own compositing, in vector form for the best instruction set the machine has
// (chosen on first use). Each blend mode has its own row loop.

#include <cstddef>
#include <cstdint>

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

// out = blend(mode, src, dst) through the coverage.
void blend_row(BlendMode mode, const BlendRowArgs& row);
// out = `blended` (a blender's result) through the coverage, over the old pixels `dst`.
void cover_row(const std::uint8_t* coverage, const Pixel* dst, const Pixel* blended, Pixel* out, std::size_t n);

}  // namespace tessaly::canvas
