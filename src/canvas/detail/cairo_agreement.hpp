#pragma once

// Internal to the canvas library: the engines that give Cairo's own pixels without Cairo, each checked
// against the Cairo (and pixman) this program runs with, once, before its first use: a small draw of the
// kind it takes, by the engine and by Cairo, compared. An engine is used only while it agrees; where it
// does not (another Cairo or pixman, which may round or sample otherwise), Cairo draws in its place. The
// tests hold each engine to Cairo over many more draws; these keep a release on another system honest.
//
// Thread-safe: each answer is worked out by the first caller (on the pool, isolated) and read by all.

namespace tessaly::canvas::detail {

// formula::cairo_opaque_through_coverage (cairo_cover_row): an opaque colour blended through the
// coverage Cairo worked out for it, as the path batch's draws ahead blend their coverage.
bool cairo_blends_as_lerp();
// over_row (cairo_over_row): a picture over pixels, as the kept draws and the shrunk pictures blend.
bool cairo_over_agrees();
// RadialFill: the pixels of a radial gradient fill.
bool radial_fill_agrees();
// ScaledPicture: the pixels of a picture shrunk through its smooth filter.
bool scaled_picture_agrees();
// rasterize_polygon_stroke: the coverage of a line drawing of closed polygons through several boxes,
// within the two levels by which it may differ from Cairo's in a row it works out whole (see
// detail/stroke_raster.hpp).
bool stroke_raster_agrees();

}  // namespace tessaly::canvas::detail
