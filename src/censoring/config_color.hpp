#pragma once

#include "canvas/color.hpp"
#include "config/color.hpp"

namespace tessaly::censoring {

// A configured colour as the canvas paints it.
inline canvas::Color4f color4f(config::Color c) { return canvas::Color4f::from_argb(c.argb); }

}  // namespace tessaly::censoring
