#pragma once

// Internal to the canvas library: the rows of a large blur's change of scale (block sums down, linear
// interpolation back up), in vector form for the best instruction set the machine has (chosen on first
// use). Every instruction set gives the same bits: plain IEEE operations in the order the blur defines.

#include <cstddef>
#include <cstdint>

#include "canvas/color.hpp"

namespace tessaly::canvas::detail {

// A one-dimensional blur: an exact kernel of 2·radius + 1 weights, or else box windows
// [i − left, i + right] one after another.
struct LinePlan {
  const float* kernel = nullptr;  // null: the boxes
  std::int32_t radius = 0;
  const std::int32_t* box_left = nullptr;
  const std::int32_t* box_right = nullptr;
  std::size_t boxes = 0;
};

// The lanes a line holds per position: the blur runs over several columns or rows at once.
inline constexpr std::int32_t kLineLanes = 16;

// Whether the plan's box passes keep whole sums: the line's values are whole numbers 0..255, so while the
// product of the widths times 255 stays within a float's 24 bits the passes add them exactly and only the
// last divides, by that product. A value then depends on the values within its reach alone, not on where
// the line began (running sums of divided values drift with the line's history). False for a kernel.
bool keeps_whole_sums(const LinePlan& plan);
// The product of the plan's box widths (1 for none).
double box_widths_product(const LinePlan& plan);

// Runs the plan over `len` positions of `lanes` (kLineLanes, twice or four times that) interleaved values
// in `line` (whole numbers 0..255, as loaded from bytes), with `tmp` (the same size) as the other buffer;
// returns which of the two holds the result.
// Positions beyond the line count as 0.
const float* run_line_plan(const LinePlan& plan, float* line, float* tmp, std::int32_t len, std::int32_t lanes);

// Where a line's values come from and go to: `count` rows (of pixels or coverage, `channels` bytes per
// element) read and written at `elements` elements each; position j's lanes r · channels + c hold channel c
// of element `index[j]` of row r. An index of −1 reads as 0.
struct LineRows {
  std::int32_t channels = 4;
  const std::uint8_t* const* src = nullptr;  // `count` row starts, read
  std::uint8_t* const* dst = nullptr;        // `count` row starts, written
  std::size_t count = 0;
};

// Column strips: position j of the line holds `n` elements of row `index[j]` of `src`
// (`stride` bytes from row to row), lanes beyond them 0.
void load_strip(const std::uint8_t* src, std::size_t stride, const std::int32_t* index, std::int32_t len,
                std::int32_t channels, std::size_t n, float* line, std::int32_t lanes);
// Writes positions `first`.. of the line back as rows 0.. of `dst`, `n` elements each, rounded as the blur
// rounds (v + 0.5 clamped to 0..255, truncated; a pixel's colours kept at or below its alpha).
void store_strip(const float* line, std::int32_t lanes, std::int32_t first, std::int32_t rows, std::int32_t channels,
                 std::size_t n, std::uint8_t* dst, std::size_t stride);
// Row groups: position j of the line holds element `index[j]` of each of the rows, lane r · channels + c.
void load_rows(const LineRows& rows, const std::int32_t* index, std::int32_t len, float* line, std::int32_t lanes);
// Writes positions `first`.. `first + width` of the line back as elements 0.. of each row, rounded as above.
void store_rows(const LineRows& rows, const float* line, std::int32_t lanes, std::int32_t first, std::int32_t width);

// out[i] = the byte of sums[i] · inv (a mean), rounded as the blur rounds, `channels` values per element
// (a pixel's colours kept at or below its alpha); sums below 2²⁴, `n` a whole number of elements.
void means_to_bytes(const std::uint32_t* sums, float inv, std::int32_t channels, std::uint8_t* out, std::size_t n);

// sums[i] = Σ rows[k][i] over k < count; count at most 257, so no sum leaves 16 bits.
void sum_byte_rows(const std::uint8_t* const* rows, std::size_t count, std::size_t n, std::uint16_t* sums);

// Where each of `n` full-size positions takes its value from: small[i0] + (small[i1] − small[i0]) · t.
struct ScaleTaps {
  const std::int32_t* i0 = nullptr;
  const std::int32_t* i1 = nullptr;
  const float* t = nullptr;
  std::size_t n = 0;
};

// One small row of pixels interpolated to full width: channel c (b, g, r, a) of position x, in 0..255,
// at wide[c · plane + x].
void widen_pixel_row(const Pixel* small, const ScaleTaps& taps, float* wide, std::size_t plane);
// The same for one plane of coverage (its values already as floats).
void widen_alpha_row(const float* small, const ScaleTaps& taps, float* wide);

// The most rows one call of the lerps below fills.
inline constexpr std::size_t kLerpRows = 8;

// For each of `rows` rows r: out[r][x] = top + (bottom − top) · t[r] per channel, rounded to 8 bits, each
// colour kept at or below alpha. Rows between the same two wide rows share their loads.
void lerp_pixel_rows(const float* top, const float* bottom, std::size_t plane, const float* t, Pixel* const* out,
                     std::size_t rows, std::size_t n);
// The same for coverage.
void lerp_alpha_rows(const float* top, const float* bottom, const float* t, std::uint8_t* const* out, std::size_t rows,
                     std::size_t n);

}  // namespace tessaly::canvas::detail
