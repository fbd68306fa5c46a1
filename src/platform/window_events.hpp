#pragma once

// Window events: what happens to one target window (hidden, shown, destroyed, moved or resized, entering
// or leaving the maximised state), and the creation, mapping and destruction of top-level windows. A
// watcher owns a thread with its own connection and calls its handler there, one event at a time, or
// hands each call to another thread's queue; destroying the watcher stops the thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/geometry.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

enum class WindowEventKind : std::uint8_t {
  Hidden,           // the target stopped being shown: it or its frame was unmapped, or it became iconic
  Shown,            // the target is shown again: viewable and not iconic
  Destroyed,        // the target itself was destroyed (never one of its children)
  MovedOrResized,   // the target's frame bounds changed; `bounds` holds them
  Maximized,        // the target entered the maximised placement: maximised and not iconic
  Unmaximized,      // the target left it (restored, or minimised while maximised)
  TopLevelCreated,  // a window was created as a child of the root
  TopLevelDestroyed,
  TopLevelMapped,  // a child of the root was mapped
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Hidden;
  XWindow window;
  DisplayCoordinates bounds;  // MovedOrResized only
  // Hidden and Shown: whether the target was shown (viewable, that is mapped with every ancestor, and not
  // iconic) when the event was read: false for Hidden, true for Shown. A client mapped before its frame is
  // not yet shown; the frame's map then says so.
  bool visible = false;
  friend bool operator==(const WindowEvent&, const WindowEvent&) = default;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// Hands a task to the thread where the handler must run (the framework's main thread), without waiting
// for it; fails once that thread takes no more tasks.
using PostTask = std::function<Result<void>(std::function<void()>)>;

// Thread rule: the handle is used by the thread that owns it, one call at a time. The watching thread
// alone uses the connection and the tracker; without `post` it also runs the handler (which therefore must
// not destroy its own watcher), with `post` it hands each call to `post` and never waits for it. The
// handle shares with the thread only the stop request and the ended flag (atomics) and a wake-up.
// Destruction without `post` stops and joins the thread, so it waits for a handler call in progress; with
// `post` it asks the thread to stop and posts the join, returning at once (if `post` refuses, as it does
// once the program is shutting down, it joins in place). Calls already posted may run after the destruction.
class WindowEventWatcher {
 public:
  // Follows `target`. Fails with `InvalidDisplay` when the window does not exist.
  static Result<WindowEventWatcher> watch_window(XWindow target, WindowEventHandler handler, PostTask post = {});
  // Follows the children of the root: created, mapped and destroyed.
  static Result<WindowEventWatcher> watch_top_levels(WindowEventHandler handler, PostTask post = {});

  WindowEventWatcher(WindowEventWatcher&&) noexcept;
  WindowEventWatcher& operator=(WindowEventWatcher&&) noexcept;
  ~WindowEventWatcher();

  // Whether the watching thread has ended (its connection broke).
  bool has_ended() const;

 private:
  struct State;
  explicit WindowEventWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Tracks one target's state between events and turns the events of its connection into `WindowEvent`s.
// Used by the watcher and by the overlay's thread, which follow a target on their own connection.
// Not shared: the thread that owns the connection owns the tracker.
class TargetTracker {
 public:
  // Selects structure and property events on the target and reads its current state.
  static Result<TargetTracker> start(Connection& c, XWindow target);

  // Calls `emit` for each event that `event` means for the target (none for events of other windows);
  // Hidden and Shown once per change of whether it is shown.
  // May query the server (frame bounds, window-manager state).
  void handle(Connection& c, const xcb_generic_event_t& event, const std::function<void(const WindowEvent&)>& emit);

  XWindow target() const { return target_; }
  // The target's top-level: its frame under a reparenting window manager, else the target itself.
  xcb_window_t frame() const { return frame_; }
  bool destroyed() const { return destroyed_; }

 private:
  explicit TargetTracker(XWindow target) : target_(target) {}
  XWindow target_;
  xcb_window_t frame_ = XCB_WINDOW_NONE;
  std::optional<DisplayCoordinates> bounds_;
  bool maximized_ = false;  // maximised and not iconic
  bool shown_ = false;      // as last told
  bool destroyed_ = false;
};

}  // namespace tessaly::platform
