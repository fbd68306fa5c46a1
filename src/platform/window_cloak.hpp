#pragma once

// While a window is censored, the overlay's picture is the only one of it on the screen, whoever paints
// the screen. Without a compositing manager the X server paints each window itself the moment it is
// mapped, enlarged or raised, before any other client can answer: the window's top-level is redirected
// (Composite, manual), so that the server paints nothing of it. With a compositing manager, which paints
// every window on its own time and redirects them itself, the window and its frame get
// `_NET_WM_WINDOW_OPACITY` 0, which compositing managers honour: they have nothing of the window to paint,
// and no race with the overlay to win. The opacity is set whichever runs, so that a compositing manager
// that starts later has nothing to paint from its first frame on; input still goes to the window (the
// overlay lets every click through).
//
// Everything is given back when censoring ends. The redirection ends with the connection that made it;
// the opacity outlives the program, so each window's own opacity is kept in the root's record
// (`cloak_record.hpp`), from which the crash monitor or the next start puts it back.

#include <cstdint>
#include <optional>

#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

// Thread rule: used by the thread that owns the connection it was made with (the overlay's), one call at a
// time; it keeps a reference to that connection, which must outlive it.
class WindowCloak {
 public:
  // Hides `target`, whose top-level is `frame`. A window already in the record (a program that ended
  // without giving it back) keeps the opacity recorded then, not the 0 it has now. Fails when the record
  // cannot be written: nothing is hidden then.
  static Result<WindowCloak> hide(Connection& c, XWindow target, xcb_window_t frame);

  WindowCloak(WindowCloak&&) noexcept;
  WindowCloak& operator=(WindowCloak&&) = delete;
  WindowCloak(const WindowCloak&) = delete;
  WindowCloak& operator=(const WindowCloak&) = delete;
  // Gives the window back (see `give_back`).
  ~WindowCloak();

  // A window manager framed the window anew: the new top-level is hidden the same way.
  void follow_frame(xcb_window_t frame);
  // A compositing manager took the screen (`running`) or left it: the redirection is given up to it, or
  // taken back. A manager that starts cannot redirect a window that another client redirects.
  void compositing_changed(bool running);
  // The window was destroyed: there is nothing left to give back, and its record goes.
  void forget();
  // The window's opacity and its frame's as they were, the redirection ended, the record removed. Nothing
  // more happens after the first call.
  void give_back();

  bool redirected() const { return redirected_ != XCB_WINDOW_NONE; }
  xcb_window_t frame() const { return frame_; }

 private:
  WindowCloak(Connection& c, XWindow target, xcb_window_t frame) : conn_(&c), target_(target), frame_(frame) {}
  void redirect_unless_composited();
  void end_redirection();

  Connection* conn_;  // null once given back or moved from
  XWindow target_;
  xcb_window_t frame_;
  xcb_window_t redirected_ = XCB_WINDOW_NONE;  // the top-level the server leaves to the overlay
  std::optional<std::uint32_t> window_opacity_;
  std::optional<std::uint32_t> frame_opacity_;
};

// At start: the windows an earlier run of the program hid and left so (it ended before it could give them
// back, and so did its crash monitor) get their opacity back. Only for the one copy that runs. Returns how
// many windows there were.
Result<int> give_back_windows_left_hidden();

}  // namespace tessaly::platform
