#pragma once

// Top-level windows: the list in stacking order, titles, process ids and executables, visibility and
// window-manager state, frame bounds, the window at a point, and the effective user of a process.
//
// A top-level is a child of the root (with a reparenting window manager, its frame); its client is the
// window that carries WM_STATE inside it, or the top-level itself when none does. Windows are named by
// their client.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/geometry.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

inline constexpr std::size_t kMaxWindowTitleChars = 511;

struct TopLevel {
  xcb_window_t frame = XCB_WINDOW_NONE;   // the child of the root
  xcb_window_t client = XCB_WINDOW_NONE;  // the application's window
  bool viewable = false;
  bool override_redirect = false;
  bool input_only = false;
};

// Every child of the root, topmost first.
Result<std::vector<TopLevel>> top_level_windows(Connection& c);

// The windows of the window list, topmost first: viewable, not click-through (an empty input shape),
// with a non-empty title.
Result<std::vector<XWindow>> enumerate_windows(Connection& c);

// `_NET_WM_NAME`, else `WM_NAME`, cut to 511 characters. An absent or empty title is an error.
Result<std::string> window_title(Connection& c, XWindow window);
// `_NET_WM_PID`.
Result<pid_t> window_pid(Connection& c, XWindow window);
// The executable of the window's process (/proc/<pid>/exe).
Result<std::filesystem::path> window_exe_path(Connection& c, XWindow window);
// What the system would read from a version resource: here, the executable's file name.
Result<std::string> exe_product_name(const std::filesystem::path& exe);
Result<std::string> window_app_name(Connection& c, XWindow window);

// False for a window that no longer exists; other failures are errors.
Result<bool> window_exists(Connection& c, XWindow window);
// Mapped, with every ancestor mapped.
Result<bool> is_window_visible(Connection& c, XWindow window);
// WM_STATE Iconic, or `_NET_WM_STATE_HIDDEN`.
Result<bool> is_window_iconic(Connection& c, XWindow window);
// `_NET_WM_STATE` holds both maximised states.
Result<bool> is_window_maximized(Connection& c, XWindow window);
// Whether clicks go through the window (its input shape is empty).
Result<bool> is_window_click_through(Connection& c, xcb_window_t window);
// The outer rectangle of the window's top-level (decorations included), cut to the frame its window manager
// draws around it (some managers' top-levels reach further, with borders nobody sees for resizing), less the
// client-side shadows that `_GTK_FRAME_EXTENTS` names, in root coordinates.
Result<DisplayCoordinates> window_frame_bounds(Connection& c, XWindow window);
// A framed client's rectangle (root coordinates, inside its border) and the `_NET_FRAME_EXTENTS` its window
// manager set: the frame it draws around the client.
struct DrawnFrame {
  DisplayCoordinates client;
  std::optional<std::vector<std::uint32_t>> extents;
};
// The frame bounds from the top-level's geometry, the client's `_GTK_FRAME_EXTENTS` (absent, or fewer than
// four values: no shadows) and, for a framed client, the frame its manager draws (absent, or extents of
// fewer than four values: the whole top-level), for a caller that read them itself.
DisplayCoordinates frame_bounds_from(const xcb_get_geometry_reply_t& top_geometry,
                                     const std::optional<std::vector<std::uint32_t>>& frame_extents,
                                     const std::optional<DrawnFrame>& drawn = std::nullopt);

// A window whose desktop could not be read (an X error, or a `_NET_WM_DESKTOP` or `_NET_CURRENT_DESKTOP`
// that is not one 32-bit CARDINAL): the search counted it as on the current desktop.
struct DesktopQueryFailure {
  XWindow window;  // its client
  Error error;
};

struct WindowAtPoint {
  std::optional<XWindow> window;  // its client
  // In the order the search passed the windows, up to the one found. The caller says what it does with
  // them (the platform layer logs nothing).
  std::vector<DesktopQueryFailure> desktop_query_failures;
};

// The topmost candidate window whose frame bounds contain the point (edges included): not in `skip`
// (compared with both its client and its frame), on the current desktop, viewable, not click-through.
// Desktops: `_NET_WM_DESKTOP` against the root's `_NET_CURRENT_DESKTOP`, 0xFFFFFFFF meaning all of them;
// a window without the property, or a screen without a current desktop, counts as on it; a failed read
// counts as on it too and is reported.
Result<WindowAtPoint> window_at_point(Connection& c, std::int32_t x, std::int32_t y,
                                      std::span<const xcb_window_t> skip = {});

// The effective user id of a process (from /proc/<pid>/status), and of this one.
Result<uid_t> process_effective_uid(pid_t pid);
uid_t current_effective_uid();

}  // namespace tessaly::platform
