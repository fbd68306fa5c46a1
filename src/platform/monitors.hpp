#pragma once

// RandR monitors: the listing, names, the monitor at a point, and the geometry of a display (a monitor
// or a window): its rectangle, the area the overlay covers, refresh rate and DPI. Every call queries the
// server afresh and keeps nothing between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xcb/randr.h>

#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/geometry.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

// A monitor as the server reports it.
struct MonitorInfo {
  RandrMonitor handle;
  std::string name;  // the name atom's text
  DisplayCoordinates rect;
  bool is_primary = false;
  std::vector<xcb_randr_output_t> outputs;
};

// One monitor of the listing.
struct MonitorEntry {
  std::string device_name;
  std::optional<std::string> friendly_name;
  RandrMonitor handle;
  std::uint32_t width = 0;  // 0 when not positive
  std::uint32_t height = 0;
  bool is_primary = false;
  friend bool operator==(const MonitorEntry&, const MonitorEntry&) = default;
};

// The active monitors in the server's order; the 1-based monitor index counts in this order.
Result<std::vector<MonitorInfo>> monitor_infos(Connection& c);
// All or nothing: a monitor whose name cannot be read fails the whole list.
Result<std::vector<MonitorEntry>> enumerate_monitors(Connection& c);
// The monitor, or a platform error naming it when it no longer exists.
Result<MonitorInfo> find_monitor(Connection& c, RandrMonitor monitor);

// The EDID name of the monitor's first output, else that output's connector name; none for a monitor
// without outputs. Failures are swallowed.
std::optional<std::string> monitor_friendly_name(Connection& c, const MonitorInfo& monitor);
// The name of the RandR provider that drives the monitor's first output (else the first provider), or
// "X11" when the server has none.
Result<std::string> display_adapter_name(Connection& c, const MonitorInfo& monitor);

// The monitor that contains the point, else the nearest one.
Result<RandrMonitor> monitor_from_point(Connection& c, std::int32_t x, std::int32_t y);

// `Xft.dpi` from the resource database, else 96.
std::uint32_t screen_dpi(Connection& c);
// The refresh rate of the monitor's first output's mode: 60 when unknown.
Result<std::uint32_t> monitor_refresh_rate(Connection& c, const MonitorInfo& monitor);

// The work area of a monitor per the desktop's properties (see `monitor_work_area`).
Result<DisplayCoordinates> query_work_area(Connection& c, const DisplayCoordinates& monitor);
// Whether the active window is full-screen on the monitor (covers it, or is in the full-screen state
// while overlapping it).
Result<bool> is_full_screen_active(Connection& c, const DisplayCoordinates& monitor);

// Monitor: its rectangle; the work area, or the whole monitor by the panel-edge rule while a full-screen
// window is active; its rate; the screen's DPI. Window: its frame bounds twice; the rate of the monitor
// it overlaps most; the screen's DPI. Failures (a vanished window or monitor included) are `Windows`
// errors.
Result<DisplayGeometry> query_display_geometry(Connection& c, const Display& display);

}  // namespace tessaly::platform
