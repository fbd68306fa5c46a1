#pragma once

// The main window: built hidden (the page shows it) at the saved position and size when those still lie
// on a monitor.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "config/state_records.hpp"
#include "core/error.hpp"
#include "platform/monitors.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

// The main window's least size at a text scale factor: the page's own least size (976 × 508 of its
// pixels, which the text scale enlarges) in logical pixels.
shell::LogicalSize main_window_min_size(double text_scale_factor);

// Logs "Creating main window", builds it with its web view's data in `<data home>/<product>` and
// restores `coords` when the saved rectangle overlaps a monitor; its least size follows the text scale.
Result<void> create_main_window(const shell::AppHandle& app, const std::string& product,
                                const config::PartialWindowCoords& coords);

// Strict overlap of the saved rectangle with a monitor's whole area.
bool window_rect_overlaps_any_monitor(const std::vector<platform::MonitorInfo>& monitors, std::int64_t left,
                                      std::int64_t right, std::int64_t top, std::int64_t bottom);

}  // namespace tessaly::app
