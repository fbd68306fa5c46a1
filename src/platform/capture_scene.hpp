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

// A window that its overlay hides (the root's record names it) inside a top-level: redirected by its holder,
// it is in its frame's picture no more, and is put over it from its own.
struct HiddenPicture {
  xcb_window_t id = XCB_WINDOW_NONE;
  xcb_visualid_t visual = 0;
  DisplayCoordinates outer;  // its picture's place in the top-level's, border included
  xcb_damage_damage_t damage = 0;
  friend bool operator==(const HiddenPicture&, const HiddenPicture&) = default;
};

struct TrackedWindow {
  xcb_window_t id = XCB_WINDOW_NONE;
  xcb_visualid_t visual = 0;
  DisplayCoordinates outer;
  std::int32_t border = 0;
  bool viewable = false;
  bool input_only = false;
  bool excluded = false;
  xcb_damage_damage_t damage = 0;
  std::vector<HiddenPicture> hidden;

  bool drawn() const { return viewable && !input_only && !excluded; }
};

// Reads the root's children again, keeping the damage objects and exclusions of the windows already known
// and making damage objects for newly drawn ones, and the hidden windows in them as the root's record names
// them; true when the drawn windows, their places, their order or the hidden windows in them changed,
// which is when the frame shows something else.
bool sync_tracked_windows(Connection& conn, std::vector<TrackedWindow>& windows);

// Where the root has no `_XROOTPMAP_ID`: a window of ours over the monitor whose background is its
// parent's (ParentRelative), redirected to a pixmap nobody draws on the screen. Cleared before each
// frame, it holds the root's background as it is then, however it was set (a colour or a tile).
// `XCB_WINDOW_NONE` when it cannot be made: the background is then captured as black.
xcb_window_t start_root_background_reader(Connection& conn, const DisplayCoordinates& monitor);
void place_root_background_reader(Connection& conn, xcb_window_t reader, const DisplayCoordinates& monitor);

}  // namespace tessaly::platform
