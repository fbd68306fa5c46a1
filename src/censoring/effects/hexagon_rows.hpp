#pragma once

// Internal to the censor effects: the hexagon pixelation over rows of pixels. A region is shaded in two
// passes: first a table of the hexagons it touches (each hexagon's colour worked out once), then the
// pixels, which read the table. Compiled for several instruction sets like effect_rows.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/pixel_kernel.hpp"
#include "canvas/shader.hpp"

namespace tessaly::censoring::effects {

struct HexagonParams {
  canvas::ChildView image;
  float size = 0;         // the hexagon's side
  float sample_size = 0;  // the side of a cell colour's sample area: floor(size × 2 + 0.5)
  float color_precision = 0;
  float grid_width = 0;
  canvas::Float4 grid_color;
  bool accurate_sampling = false;
  bool grayscale = false;
};

// The hexagons of columns q0 .. q0 + columns - 1 and rows k0 .. k0 + rows - 1, where the hexagon (q, r)
// lies in row k = r + floor(q / 2) (its centre's height in steps of size × √3, less a half for odd q), so
// every row of the table runs straight across the picture. Planes of `stride` floats per table row: the
// cell colour's channels, that colour as a pixel, and the pixel sampled at the hexagon's centre (which the
// edges of its neighbours mix in); the pixels are kept as the floats' bits.
struct HexagonTable {
  std::int32_t q0 = 0;
  std::int32_t k0 = 0;
  std::int32_t columns = 0;
  std::int32_t rows = 0;
  std::int32_t stride = 0;  // columns rounded up to whole vectors of the widest instruction set
  float* r = nullptr;
  float* g = nullptr;
  float* b = nullptr;
  float* a = nullptr;
  float* cell = nullptr;
  float* centre = nullptr;
};

// Fills row `row` of the table.
void hexagon_table_row(const HexagonParams& params, const HexagonTable& table, std::int32_t row);

// Device columns first .. last of a row that lie well inside one hexagon, away from its edge band: every
// pixel there is the hexagon's `color`.
struct HexagonRun {
  std::int32_t first = 0;
  std::int32_t last = 0;
  canvas::Pixel color = 0;
};

// For each of n hexagon columns, left to right on the device: the first and last device pixels, within
// [left, right), of a run across the column's centre `centres[i]` (a device column) that reaches
// reach[i & 1] device pixels either side (less than 0: none). A run that leaves no pixel has last < first.
// Whole vectors are read and written: each array holds n rounded up to kHexagonRunBoundsBlock.
inline constexpr std::int32_t kHexagonRunBoundsBlock = 16;
void hexagon_run_bounds(const double* centres, std::int32_t n, const double* reach, std::int32_t left,
                        std::int32_t right, std::int32_t* first, std::int32_t* last);

// Device pixels x0 .. x0 + n - 1 of row y, each at its local point under `to_local` (scale and offset
// only), whose hexagons and their neighbours all lie in the table. The pixels of `runs` (left to right,
// apart, within the row) take their colours; only the others are worked out.
void hexagon_row(const HexagonParams& params, const HexagonTable& table, const canvas::Matrix& to_local,
                 std::int32_t x0, std::int32_t y, std::int32_t n, canvas::Pixel* out, const HexagonRun* runs,
                 std::size_t run_count);

// The hexagon effect's shader: the table form under scale-and-offset transforms, `general` (a kernel with
// the same arithmetic pixel by pixel) under the others and for hexagons too small for a table to pay.
canvas::Shader hexagon_shader(canvas::ChildSampler image, const HexagonParams& params,
                              std::shared_ptr<const canvas::ShaderKernel> general);

}  // namespace tessaly::censoring::effects
