#pragma once

// Gaussian blur of pixel and coverage buffers: an exact kernel for small sigmas; beyond, three box
// passes whose variances add up to the Gaussian's (the usual approximation, close enough for
// feathering and blur censors). Rows and column strips run in parallel.

#include <cstddef>
#include <cstdint>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/sampling.hpp"

namespace tessaly::canvas {

// How far, in pixels, a blur of this sigma reaches to each side (0 for no blur).
std::int32_t blur_reach(float sigma);

// The reduction a blur of this sigma on both axes works at: 1 (full size), 2, 4 or 8.
std::int32_t blur_reduction(float sigma);

// Whether every pixel of a blur of these sigmas depends on the source within blur_reach of it alone (and on
// the buffer's sides only through `tile`, within that reach): so while the blur works on the pixels
// themselves, not on a smaller copy. A blur of part of a picture then gives the whole picture's blur, bit
// for bit, wherever it lies beyond the reach of the part's sides.
bool blur_is_local(float sigma_x, float sigma_y);

// Blurs `width × height` premultiplied pixels in place, `stride` pixels from row to row. Beyond the
// buffer the picture continues as `tile` says. A sigma that is not above 0 (or not finite) leaves
// that axis as it is.
void gaussian_blur(Pixel* pixels, std::int32_t width, std::int32_t height, std::size_t stride, float sigma_x,
                   float sigma_y, TileMode tile);

// The same, reading `src` and writing the result to `dst` (each with its own stride): no copy of the
// source first. `src` and `dst` are the same buffer or do not overlap.
void gaussian_blur(const Pixel* src, std::size_t src_stride, Pixel* dst, std::size_t dst_stride, std::int32_t width,
                   std::int32_t height, float sigma_x, float sigma_y, TileMode tile);

// The same for 8-bit coverage.
void gaussian_blur(std::uint8_t* alpha, std::int32_t width, std::int32_t height, std::size_t stride, float sigma_x,
                   float sigma_y, TileMode tile);

// The blur of `width × height` coverage as the one above makes it, kept only within `window` (a rectangle
// of the buffer), which is written to `out` (`out_stride` bytes from row to row). The buffer itself is
// left changed. A large blur then makes back at full size only the pixels asked for.
void gaussian_blur_window(std::uint8_t* alpha, std::int32_t width, std::int32_t height, std::size_t stride,
                          const IRect& window, std::uint8_t* out, std::size_t out_stride, float sigma, TileMode tile);

// The same blur of coverage given already reduced: `small` (`small_width × small_height`, `small_stride` bytes
// from row to row) holds at each pixel the mean coverage of an f × f block of the full-size buffer, f being
// blur_reduction(sigma) above 1. `small` is blurred in place, and `window` (in full-size pixels from the
// buffer's origin) made back at full size into `out`. A shape drawn at the reduced size straight away spares
// drawing and reducing its full-size coverage.
void gaussian_blur_reduced(std::uint8_t* small, std::int32_t small_width, std::int32_t small_height,
                           std::size_t small_stride, std::int32_t f, const IRect& window, std::uint8_t* out,
                           std::size_t out_stride, float sigma, TileMode tile);

}  // namespace tessaly::canvas
