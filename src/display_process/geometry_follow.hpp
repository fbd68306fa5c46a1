#pragma once

// What a new reading of the display's geometry means for the loop: the lines it logs and which buffers
// it resizes.

#include <string>
#include <vector>

#include "platform/geometry.hpp"

namespace tessaly::display_process {

struct GeometryChange {
  std::vector<std::string> lines;  // in the order they are logged
  bool resize_capture = false;     // refresh rate or size changed
  bool resize_surface = false;     // the work area's size changed: swap chain and surface
  bool dpi_changed = false;
};

// A move of the display alone (its x and y) is neither logged nor acted on.
GeometryChange compare_geometry(const platform::DisplayGeometry& was, const platform::DisplayGeometry& next);

// The paint scale factor: the text scale factor × DPI / 96.
inline double paint_scale(double text_scale_factor, std::uint32_t dpi) { return text_scale_factor * dpi / 96.0; }

}  // namespace tessaly::display_process
