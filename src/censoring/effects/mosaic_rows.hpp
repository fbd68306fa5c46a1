#pragma once

// Internal to the censor effects: the square mosaic over whole rows. Each cell's colour is worked out once
// per row of cells and its pixels are filled with vector stores; the parts in vector form are compiled for
// several instruction sets and run with the best one the machine has (chosen on first use).

#include <cstdint>

#include "canvas/color.hpp"
#include "canvas/pixel_kernel.hpp"
#include "canvas/shader.hpp"
#include "censoring/effects/effects.hpp"

namespace tessaly::censoring::effects {

// The mosaic of an untransformed picture under a canvas transform without rotation or skew, row by row;
// `per_pixel` (the same mosaic, point by point) shades everything else.
canvas::Shader mosaic_shader(const CellUniforms& cells, const canvas::ImageShader& child, canvas::Shader per_pixel);

// The row kernels' parts. Picture indices are those of the child's tiling, -1 where a Decal picture shows
// nothing; `image` is read without its matrix.

// The picture indices of coordinates v[k], k < n, along an axis of `size` pixels.
void picture_indices(const float* v, std::int32_t n, std::int32_t size, canvas::TileMode tile, std::int32_t* out);

// The colours of `n` cells of one row of cells: the mean of the samples at picture columns
// columns[i * n + k] and rows rows[j], i, j < samples, added i by i and then j by j, times `scale`; then
// grayscale and colour precision as `cells` say.
void mosaic_cells(const CellUniforms& cells, const canvas::ChildView& image, const std::int32_t* columns,
                  const std::int32_t* rows, std::int32_t samples, float scale, std::int32_t n, canvas::Pixel* out);

// The grid colour over the picture's pixels (columns[k], row), k < n, into out[k], or into out[at[k]] when
// `at` is given.
void mosaic_grid(const CellUniforms& cells, const canvas::ChildView& image, const std::int32_t* columns,
                 std::int32_t row, const std::int32_t* at, std::int32_t n, canvas::Pixel* out);

// Runs of one colour side by side: run r fills out[ends[r - 1] .. ends[r]) (from 0 for the first) with
// colors[r].
void fill_runs(const std::int32_t* ends, const canvas::Pixel* colors, std::int32_t runs, canvas::Pixel* out);

}  // namespace tessaly::censoring::effects
