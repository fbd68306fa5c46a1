#pragma once

// Internal to the canvas library: a draw as Cairo makes it.

#include <cairo.h>

#include "canvas/geometry.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"

namespace tessaly::canvas::detail {

// The draw as Cairo makes it on `cr`, whose transform is `ctm`. Under a clip of whole pixels
// (`clip_is_rect`) a radial gradient fill's pixels may be worked out here instead.
void draw_on_cairo(cairo_t* cr, const Path* path, const Paint& paint, const Matrix& ctm, bool clip_is_rect);

}  // namespace tessaly::canvas::detail
