#include "canvas/band_runner.hpp"

#include <algorithm>
#include <bit>

namespace tessaly::canvas {

namespace {

// About 10 µs of simple steps: far more than a task hand-over, small enough that a frame-wide region
// still makes dozens of bands to even out among the threads.
constexpr std::int64_t kBandWork = std::int64_t{1} << 15;
// A band's one-off cost is at most an eighth of its work.
constexpr std::int64_t kSetupShare = 8;
constexpr std::int64_t kBandsPerThread = 4;

std::int64_t threads() { return std::max(pool_threads(), 1); }

}  // namespace

Bands cut_bands(std::int32_t top, std::int32_t bottom, RowWork work) {
  const std::int64_t height = bottom > top ? std::int64_t{bottom} - top : 0;
  const std::int64_t goal = std::max(kBandWork, kSetupShare * std::max<std::int64_t>(work.per_band, 0));
  const std::int64_t per_row = std::max<std::int64_t>(work.per_row, 1);
  std::int64_t rows = std::bit_floor(static_cast<std::uint64_t>(std::max<std::int64_t>(goal / per_row, 1)));
  const std::int64_t together = std::max(work.rows_together, 1);
  // A region of more than one band's work still makes a few bands a thread, so that uneven rows even out,
  // as long as each band still carries its one-off cost.
  if (height * per_row > goal) {
    const std::int64_t spread = (height + kBandsPerThread * threads() - 1) / (kBandsPerThread * threads());
    const std::int64_t setup_rows = (kSetupShare * std::max<std::int64_t>(work.per_band, 0) + per_row - 1) / per_row;
    rows = std::min(rows, std::max({spread, setup_rows, std::int64_t{1}}));
  }
  rows = std::max(together, rows / together * together);
  // The bands that many, evened out (in whole `together`s), so that the last is not a sliver.
  const std::int64_t count = std::max<std::int64_t>((height + rows - 1) / rows, 1);
  rows = ((height + count - 1) / count + together - 1) / together * together;
  rows = std::clamp<std::int64_t>(rows, 1, std::max<std::int64_t>(height, 1));
  return {top, std::max(top, bottom), static_cast<std::int32_t>(rows)};
}

Bands cut_context_bands(std::int32_t top, std::int32_t bottom) {
  const std::int32_t height = std::max(bottom - top, 0);
  const std::int32_t count = std::clamp(height / 32, 1, 4 * pool_threads());
  return {top, std::max(top, bottom), std::max((height + count - 1) / count, 1)};
}

}  // namespace tessaly::canvas
