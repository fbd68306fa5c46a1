#pragma once

// Internal to the canvas library: the coverage of a line drawing of many closed polygons (a grid of
// triangles' edges), rasterised by our own code in bands of rows at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "canvas/geometry.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"

namespace tessaly::canvas::detail {

// An alpha picture of the target's size and place, and the part of it a draw writes.
struct AlphaRows {
  std::uint8_t* alpha = nullptr;
  std::size_t stride = 0;
  IRect bounds;  // the device pixels the picture holds
  IRect box;     // the pixels written, every one of them
};

// Writes into `out.box` the coverage of `path` stroked with `paint`, its points taken through `matrix`
// (Cairo's numbers) and its pen through `ctm`, within the union of `clip` (boxes of whole device pixels),
// as Cairo draws it there: the same pixels but in the odd row where Cairo's intersection of the outline
// with the boxes splits an edge where no corner of the cut outline lies (it then sums the row from its 15
// sample rows where this works it out whole, or the other way round: up to a sample row's worth, 17
// levels), or where many of the outline's edges meet at one point. Returns false, writing nothing, for a
// draw it does not take: anything but anti-aliased straight closed contours stroked with a mitre or bevel
// join under a scale alike on both axes, through a clip of which more than one box meets the stroke and
// none holds it whole.
bool rasterize_polygon_stroke(const Path& path, const Paint& paint, const std::array<double, 6>& matrix,
                              const Matrix& ctm, std::span<const IRect> clip, const AlphaRows& out);

}  // namespace tessaly::canvas::detail
