#pragma once

// Internal to the halftone: a dot's coverage along a row of one ink's cells, compiled once per instruction
// set. The arithmetic is the scalar form's, operation for operation, so every set gives its bits.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessaly::censoring {

// One row across a dot: its centre's column `cx` and radius `r` (region pixels), the row's squared height
// from the centre, the squared distance past which no pixel is reached (`beyond`), the reach itself (r + 1)
// and the coverage of a whole pixel (`small`, under 1 for a dot narrower than one).
struct DotRow {
  float cx = 0;
  float r = 0;
  double dy2 = 0;
  double beyond = 0;
  float reach = 0;
  float small = 0;
};

// The coverage the dot gives pixel i; false where it gives none.
inline bool dot_row_cover(const DotRow& row, std::int64_t i, float& cov) {
  const float dx = static_cast<float>(i) - row.cx;
  const double q = static_cast<double>(dx) * dx + row.dy2;
  // A squared distance past `beyond` rounds to a distance past the reach: no square root.
  if (q > row.beyond) return false;
  // The correctly rounded distance, as hypot gives it.
  const auto d = static_cast<float>(std::sqrt(q));
  if (!(d <= row.reach)) return false;
  cov = (1 - std::max(d - row.r + 0.5f, 0.0f)) * row.small;
  return true;
}

// Raises cells[i], for i in [i0, i1), to the dot's coverage where that is more (std::max).
void raise_to_dot_row(const DotRow& row, std::int32_t i0, std::int32_t i1, float* cells);

}  // namespace tessaly::censoring
