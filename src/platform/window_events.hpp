#pragma once

// Window events: what happens to one target window (hidden, shown, destroyed, moved or resized, entering
// or leaving the maximised state), and the creation and destruction of top-level windows. A watcher owns
// a thread with its own connection and calls its handler there, one event at a time; destroying the
// watcher stops the thread.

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
  Hidden,           // the target was unmapped (withdrawn or iconified)
  Shown,            // the target was mapped
  Destroyed,        // the target itself was destroyed (never one of its children)
  MovedOrResized,   // the target's frame bounds changed; `bounds` holds them
  Maximized,        // the target entered the maximised state
  Unmaximized,      // the target left it
  TopLevelCreated,  // a window was created as a child of the root
  TopLevelDestroyed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Hidden;
  XWindow window;
  DisplayCoordinates bounds;  // MovedOrResized only
  friend bool operator==(const WindowEvent&, const WindowEvent&) = default;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// Thread rule: the handle is used by the thread that owns it, one call at a time. The watching thread
// alone uses the connection and the tracker and runs the handler (which therefore must not destroy its
// own watcher); the handle shares with it only the stop request and the ended flag (atomics) and a
// wake-up. Destruction stops and joins the thread, so it waits for a handler call in progress.
class WindowEventWatcher {
 public:
  // Follows `target`. Fails with `InvalidDisplay` when the window does not exist.
  static Result<WindowEventWatcher> watch_window(XWindow target, WindowEventHandler handler);
  // Follows the children of the root.
  static Result<WindowEventWatcher> watch_top_levels(WindowEventHandler handler);

  WindowEventWatcher(WindowEventWatcher&&) noexcept;
  WindowEventWatcher& operator=(WindowEventWatcher&&) noexcept;
  ~WindowEventWatcher();

  // Whether the watching thread has ended (its connection broke).
  bool has_ended() const;

 private:
  struct State;
  explicit WindowEventWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Tracks one target's state between events and turns the events of its connection into `WindowEvent`s.
// Used by the watcher and by the overlay's thread, which follow a target on their own connection.
// Not shared: the thread that owns the connection owns the tracker.
class TargetTracker {
 public:
  // Selects structure and property events on the target and reads its current state.
  static Result<TargetTracker> start(Connection& c, XWindow target);

  // Calls `emit` for each event that `event` means for the target (none for events of other windows).
  // May query the server (frame bounds, window-manager state).
  void handle(Connection& c, const xcb_generic_event_t& event, const std::function<void(const WindowEvent&)>& emit);

  XWindow target() const { return target_; }
  bool destroyed() const { return destroyed_; }

 private:
  explicit TargetTracker(XWindow target) : target_(target) {}
  XWindow target_;
  xcb_window_t frame_ = XCB_WINDOW_NONE;
  std::optional<DisplayCoordinates> bounds_;
  bool maximized_ = false;
  bool destroyed_ = false;
};

}  // namespace tessaly::platform
