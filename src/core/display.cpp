/*
 * Turns a display handle into debug text, testing for a window first; what is not a window holds a
 * monitor.
 */
#include "core/display.hpp"

#include <fmt/format.h>

namespace tessaly {

std::string display_debug_string(const Display& display) {
  if (const auto* w = display.as_window()) return fmt::format("Window(XWindow({:#x}))", w->id);
  return fmt::format("Monitor(RandrMonitor({:#x}))", display.as_monitor()->name_atom);
}

}  // namespace tessaly
