#pragma once

// Internal to the canvas library: a colour matrix filter over rows of pixels, in vector form for the best
// instruction set the machine has; every instruction set gives the scalar form's bits.

#include <cstddef>

#include "canvas/color.hpp"
#include "canvas/paint.hpp"

namespace tessaly::canvas::detail {

// Each pixel through the matrix, which works on unpremultiplied colour (r, g, b, a rows of five
// coefficients: r, g, b, a and a constant), its results clamped to 0..1 and premultiplied again.
void color_matrix_row(const ColorMatrix& m, Pixel* pixels, std::size_t n);

}  // namespace tessaly::canvas::detail
