/*
 * Compares two geometry readings field by field and turns the differences into log lines and
 * flags; the resizing itself is left to the caller.
 */
#include "display_process/geometry_follow.hpp"

#include <fmt/format.h>

namespace tessaly::display_process {

GeometryChange compare_geometry(const platform::DisplayGeometry& was, const platform::DisplayGeometry& next) {
  GeometryChange change;
  const auto& c = next.coordinates;
  const auto& w = next.work_coordinates;
  const bool rate = next.refresh_rate != was.refresh_rate;
  const bool size = c.width != was.coordinates.width || c.height != was.coordinates.height;
  // A moved work area is only logged and sets no flag, so the caller has to take the new origin
  // from `next`.
  const bool work_moved = w.x != was.work_coordinates.x || w.y != was.work_coordinates.y;
  const bool work_resized = w.width != was.work_coordinates.width || w.height != was.work_coordinates.height;
  change.dpi_changed = next.dpi != was.dpi;
  if (rate) change.lines.emplace_back("Display refresh rate changed");
  if (size) change.lines.push_back(fmt::format("Display coordinates size changed to `{}x{}`", c.width, c.height));
  if (work_moved) change.lines.push_back(fmt::format("Display work coordinates position changed to `{}x{}`", w.x, w.y));
  if (work_resized)
    change.lines.push_back(fmt::format("Display work coordinates size changed to `{}x{}`", w.width, w.height));
  if (change.dpi_changed) change.lines.push_back(fmt::format("Display DPI changed to `{}`", next.dpi));
  // Either one is enough: going from 60 to 144 at an unchanged 1920x1080 resizes the capture but
  // not the surface.
  change.resize_capture = rate || size;
  change.resize_surface = work_resized;
  return change;
}

}  // namespace tessaly::display_process
