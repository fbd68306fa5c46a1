#pragma once

// Internal to the stroke raster: the coverage of a band of rows from the outline's edges, as Cairo's
// rasteriser works it out through a clip of several boxes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "canvas/detail/stroke_edges.hpp"
#include "canvas/detail/stroke_raster.hpp"
#include "canvas/geometry.hpp"

namespace tessaly::canvas::detail::stroke {

// A span of the stroke within the clip on a sample row (fixed point, relative to the box's left), and the
// edges its ends lie on; an end on a box's side has none.
struct ClipSpan {
  Fixed left, right;
  const EdgeState* l;
  const EdgeState* r;
};

// What a band works with, kept per thread from draw to draw.
struct BandWork {
  std::vector<EdgeState> states;           // the band's edges so far
  std::vector<std::uint32_t> active;       // those on the current sample row, in order of their crossing
  std::vector<ClipSpan> last;              // the spans of the row's last sample row
  std::vector<std::size_t> row_boxes;      // the boxes on the current row, in order of their left side
  std::vector<std::int32_t> height, area;  // Cairo's cells: covered height and uncovered area per pixel
};

// Rows [y0, y1) of the coverage from `edges` (those of `order`, in order of their first sample row).
// Cairo works a row out whole when no edge of its cut outline starts below the row's first sample row or
// ends within the row, and the edges keep their order: each edge then goes from where it crosses the row's
// top to where it crosses the next row's, both found half a sample row up from those rows' first sample
// rows. Else it sums the 15 sample rows. The cut outline's edges are the ends of the spans within the clip,
// each an edge of the outline or a box's side: where a sample row's spans end on other edges than the last
// one's, a corner of it lies between them. `split` names, by row, the boxes whose left side an edge of the
// outline crosses within the row: Cairo begins the span there again.
void rasterize_band(std::span<const Edge> edges, std::span<const std::uint32_t> order, std::int32_t y0, std::int32_t y1,
                    std::span<const IRect> clip, std::span<const std::uint64_t> split, const AlphaRows& out,
                    BandWork& w);

}  // namespace tessaly::canvas::detail::stroke
