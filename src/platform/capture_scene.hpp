#pragma once

// What a monitor's capture composes, besides the capture thread's own state: the Render formats of the
// screen's visuals, the root's windows bottom to top with their damage objects, and the window that reads
// the root's background where no `_XROOTPMAP_ID` names a pixmap. Internal to the capture.

#include <xcb/damage.h>
#include <xcb/render.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "platform/geometry.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

inline constexpr std::string_view kCaptureLogTarget = "tessaly_lib::platform::capture";

struct RenderFormats {
  xcb_render_pictformat_t argb32 = 0;
  std::unordered_map<xcb_visualid_t, xcb_render_pictformat_t> by_visual;
  std::unordered_map<xcb_render_pictformat_t, bool> has_alpha;
};

Result<RenderFormats> query_render_formats(Connection& c);

struct TrackedWindow {
  xcb_window_t id = XCB_WINDOW_NONE;
  xcb_visualid_t visual = 0;
  DisplayCoordinates outer;
  bool viewable = false;
  bool input_only = false;
  bool excluded = false;
  xcb_damage_damage_t damage = 0;

  bool drawn() const { return viewable && !input_only && !excluded; }
};

// Reads the root's children again, keeping the damage objects and exclusions of the windows already known
// and making damage objects for newly drawn ones; true when the drawn windows, their places or their order
// changed, which is when the frame shows something else.
bool sync_tracked_windows(Connection& conn, std::vector<TrackedWindow>& windows);

// Where the root has no `_XROOTPMAP_ID`: a window of ours over the monitor whose background is its
// parent's (ParentRelative), redirected to a pixmap nobody draws on the screen. Cleared before each
// frame, it holds the root's background as it is then, however it was set (a colour or a tile).
// `XCB_WINDOW_NONE` when it cannot be made: the background is then captured as black.
xcb_window_t start_root_background_reader(Connection& conn, const DisplayCoordinates& monitor);
void place_root_background_reader(Connection& conn, xcb_window_t reader, const DisplayCoordinates& monitor);

}  // namespace tessaly::platform
