#pragma once

// Internal to the stroke raster: Cairo's fixed-point coordinates, the edges of a stroke's outline, and an
// edge stepped down its sample rows with its crossing of each kept exact.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessaly::canvas::detail::stroke {

// Cairo's coordinates: 24.8 fixed point.
using Fixed = std::int32_t;
struct FixedPoint {
  Fixed x = 0, y = 0;
  friend bool operator==(const FixedPoint&, const FixedPoint&) = default;
};

// Products of fixed-point coordinates' products, as Cairo's intersections take them.
__extension__ using Wide = __int128;

// Rounded to the nearest, ties to even, as Cairo's conversion rounds.
inline Fixed to_fixed(double v) { return static_cast<Fixed>(std::nearbyint(v * 256.0)); }
inline double to_double(Fixed v) { return static_cast<double>(v) / 256.0; }

// Sample rows per pixel row.
inline constexpr std::int32_t kSubRows = 15;

// The sample row at or below a fixed-point y, as Cairo's rasteriser places an edge's ends.
inline std::int32_t sample_row(Fixed y) { return static_cast<std::int32_t>((std::int64_t{kSubRows} * y + 128) >> 8); }

// An edge of the outline, from its upper end to its lower one, winding `dir` left to right across it.
struct Edge {
  FixedPoint upper, lower;
  std::uint64_t id = 0;              // which edge it is, as a well-mixed hash of its ends
  std::int32_t top = 0, bottom = 0;  // the sample rows it spans, [top, bottom)
  std::int32_t dir = 1;
  std::int32_t first_row = 0, last_row = 0;  // the pixel rows of the drawing it reaches; none: first past last
};

inline std::uint64_t id_of(FixedPoint upper, FixedPoint lower) {
  const auto word = [](FixedPoint p) {
    return std::uint64_t{static_cast<std::uint32_t>(p.x)} << 32 | static_cast<std::uint32_t>(p.y);
  };
  std::uint64_t h = word(upper) * 0x9E3779B97F4A7C15ull;
  h ^= word(lower) + (h >> 29);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// A quotient and a remainder: an exact fraction.
struct QuoRem {
  std::int64_t quo, rem;
};
inline QuoRem floored_div(std::int64_t a, std::int64_t b) {
  QuoRem d{a / b, a % b};
  if (d.rem != 0 && (d.rem < 0) != (b < 0)) {
    d.quo -= 1;
    d.rem += b;
  }
  return d;
}

// An edge on its sample rows: its crossing of the current one, exact as a quotient and a remainder over
// `ey`, and the step to the next.
struct alignas(64) EdgeState {
  // What every sample row reads, in one cache line.
  std::int64_t quo = 0, rem = 0, ey = 1, step_quo = 0, step_rem = 0, half_ey = 0;
  Fixed at = 0;  // the crossing rounded to 1/256 of a pixel, as Cairo's cell
  std::int32_t dir = 1, bottom = 0;
  std::uint64_t id = 0;
  FixedPoint upper;
  std::int64_t ex = 0;
  // Half a sample row's step, each part rounded towards zero as Cairo halves it: from a sample to the
  // pixel row's top.
  std::int64_t half_quo = 0, half_rem = 0;

  Fixed cell() const { return at; }
  // A crossing of this edge rounded to 1/256 of a pixel, as Cairo rounds it into a cell.
  Fixed cell_of(QuoRem x) const { return static_cast<Fixed>(x.quo + (x.rem >= half_ey ? 1 : 0)); }
  void round() { at = cell_of({quo, rem}); }
  // Where the edge's line crosses the middle of sample row g, exactly.
  QuoRem crossing(std::int32_t g) const {
    QuoRem x = floored_div((std::int64_t{2 * g + 1} * 256 - std::int64_t{upper.y} * kSubRows * 2) * ex, ey);
    x.quo += upper.x;
    return x;
  }
  void step() {
    rem += step_rem;
    const std::int64_t carry = rem >= ey ? 1 : 0;
    rem -= carry * ey;
    quo += step_quo + carry;
    round();
  }
};

// The edge from sample row `from` on, as Cairo's rasteriser sets one up: its crossing of a sample row
// taken at the row's middle.
inline EdgeState edge_state(const Edge& edge, std::int32_t from) {
  EdgeState e;
  e.id = edge.id;
  e.upper = edge.upper;
  e.bottom = edge.bottom;
  e.dir = edge.dir;
  const std::int64_t ex = std::int64_t{edge.lower.x - edge.upper.x} * 256;
  e.ex = ex;
  e.ey = std::int64_t{edge.lower.y - edge.upper.y} * kSubRows * 512;
  const QuoRem x = e.crossing(std::max(from, edge.top));
  e.quo = x.quo;
  e.rem = x.rem;
  const QuoRem step = floored_div(ex * 512, e.ey);
  e.step_quo = step.quo;
  e.step_rem = step.rem;
  e.half_quo = (ex * 512 / e.ey) / 2;
  e.half_rem = (ex * 512 % e.ey) / 2;
  e.half_ey = e.ey / 2;
  e.round();
  return e;
}

}  // namespace tessaly::canvas::detail::stroke
