#pragma once

// While a window is censored, the overlay's picture is the only one of it on the screen, whoever paints
// the screen. The window itself is redirected (Composite, manual): the X server then paints nothing of it
// into its frame or onto the screen, so that neither the server (no compositing manager) nor a compositing
// manager (which paints the frames from their pictures) has anything of it to paint. A compositing manager
// redirects only the root's children, the frames, so the window's own redirection never collides with one
// that starts: it needs no hand-over and no race is run with it. A window that is its own top-level (no
// window manager frames it) is redirected only while no compositing manager runs, and given up to one that
// starts. Besides, the window and its frame get `_NET_WM_WINDOW_OPACITY` 0, which compositing managers
// honour, whatever redirects what; an opacity the window or its frame sets later is kept as its own and
// taken back to 0 at once. Input still goes to the window (the overlay lets every click through).
//
// Everything is given back when the last holder of the window lets go. The redirection ends with the
// connection that made it; the opacity outlives the program, so what each window has of its own is kept in
// the root's record (`cloak_record.hpp`), which names every holder: a window several hold stays hidden
// until the last of them lets go, and the crash monitor or the next start give back what a holder that
// ended left.

#include <cstdint>
#include <optional>

#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/cloak_record.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

// Thread rule: used by the thread that owns the connection it was made with (the overlay's), one call at a
// time; it keeps a reference to that connection, which must outlive it. That thread reads the connection's
// events and hands each to `handle`; the root's property events must be selected on it.
class WindowCloak {
 public:
  // Hides `target`, whose top-level is `frame`. A window that another holder hides, or that a program that
  // ended left hidden, keeps the opacities recorded for it, not the 0 it has now. Fails when the record
  // cannot be written: nothing is hidden then.
  static Result<WindowCloak> hide(Connection& c, XWindow target, xcb_window_t frame);

  WindowCloak(WindowCloak&&) noexcept;
  WindowCloak& operator=(WindowCloak&&) = delete;
  WindowCloak(const WindowCloak&) = delete;
  WindowCloak& operator=(const WindowCloak&) = delete;
  // Gives the window back (see `give_back`).
  ~WindowCloak();

  // A window manager framed the window anew (or let go of it): the new top-level is hidden the same way.
  void follow_frame(xcb_window_t frame);
  // A compositing manager took the screen (`running`) or left it. Only a window that is its own top-level
  // is affected: its redirection is given up to a manager that starts, and taken back when it leaves.
  void compositing_changed(bool running);
  // One event of the connection: an opacity the window or its frame set (kept as its own, and 0 again), or a
  // change of the record (another holder let go: the redirection it held is taken up).
  void handle(const xcb_generic_event_t& event);
  // The window was destroyed: there is nothing left to give back, and its entry goes.
  void forget();
  // The redirection ended and this holder's entry removed; when no other holder runs, the window's and its
  // frame's own opacities put back. Nothing more happens after the first call.
  void give_back();

  bool redirected() const { return redirected_; }
  xcb_window_t frame() const { return frame_; }

 private:
  WindowCloak(Connection& c, XWindow target, xcb_window_t frame) : conn_(&c), target_(target), frame_(frame) {}
  bool framed() const { return frame_ != target_.id; }
  // The window redirected, unless it is its own top-level and a compositing manager runs, or another client
  // (another holder) has it redirected already.
  void take_redirection();
  void end_redirection();
  void watch_frame();
  void opacity_changed(xcb_window_t window);
  cloak_record::Entry entry() const;

  Connection* conn_;  // null once given back or moved from
  XWindow target_;
  xcb_window_t frame_;
  cloak_record::Holder holder_;
  bool redirected_ = false;
  bool composited_ = false;                      // a compositing manager runs, as last told
  bool told_held_ = false;                       // that another client redirects it was said
  std::optional<std::uint32_t> window_opacity_;  // the window's own, and its frame's
  std::optional<std::uint32_t> frame_opacity_;
};

// At start: the windows that holders that have ended hid and left so (they ended before they could give
// them back, and so did their crash monitors) get their opacity back, unless a holder that runs still hides
// them. Returns how many windows were given back.
Result<int> give_back_windows_left_hidden();

}  // namespace tessaly::platform
