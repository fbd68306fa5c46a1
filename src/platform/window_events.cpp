#include "platform/window_events.hpp"

#include <mutex>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread_start.hpp"
#include "platform/windows.hpp"

namespace tessaly::platform {

namespace {

constexpr std::string_view kWindowEventsLogTarget = "tessaly_lib::platform::window_events";

Result<void> select_events(Connection& c, xcb_window_t window, std::uint32_t mask) {
  return c.check(xcb_change_window_attributes_checked(c.get(), window, XCB_CW_EVENT_MASK, &mask),
                 fmt::format("ChangeWindowAttributes of {:#x}", window));
}

}  // namespace

// ---- TargetTracker ------------------------------------------------------------------------------------

namespace {

// Maximised and not iconic: a minimised window has left the maximised placement even though it keeps its
// maximised state for the restore.
// Both take the window's iconic state read once by the caller (none: it could not be read).
std::optional<bool> read_maximized_placement(Connection& c, XWindow target, std::optional<bool> iconic) {
  auto maximized = is_window_maximized(c, target);
  if (!maximized) return std::nullopt;
  if (!*maximized) return false;
  if (!iconic) return std::nullopt;
  return !*iconic;
}

// Viewable and not iconic: a compositing window manager may keep a minimised window mapped and only stop
// painting it. A window that went away meanwhile is not shown.
bool read_shown(Connection& c, XWindow target, std::optional<bool> iconic) {
  auto visible = is_window_visible(c, target);
  if (!visible || !*visible) return false;
  return iconic && !*iconic;
}

std::optional<bool> read_iconic(Connection& c, XWindow target) {
  auto iconic = is_window_iconic(c, target);
  if (!iconic) return std::nullopt;
  return *iconic;
}

void follow_frame(Connection& c, xcb_window_t frame, XWindow target) {
  // A reparenting window manager moves, maps and unmaps the frame, not the client: follow the frame too.
  if (frame == target.id) return;
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c.get(), frame, XCB_CW_EVENT_MASK, &mask);
}

}  // namespace

Result<TargetTracker> TargetTracker::start(Connection& c, XWindow target) {
  TargetTracker t(target);
  auto selected = select_events(c, target.id, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
  if (!selected) {
    const auto* p = selected.error().source_as<PlatformError>();
    if (p && p->code() == XCB_WINDOW) return std::unexpected(Error::invalid_display(Display::window(target)));
    return std::unexpected(std::move(selected).error());
  }
  t.frame_ = TESSALY_TRY(top_level_ancestor(c, target.id));
  follow_frame(c, t.frame_, target);
  if (auto bounds = window_frame_bounds(c, target)) t.bounds_ = *bounds;
  const std::optional<bool> iconic = read_iconic(c, target);
  if (auto maximized = read_maximized_placement(c, target, iconic)) t.maximized_ = *maximized;
  t.shown_ = read_shown(c, target, iconic);
  return t;
}

void TargetTracker::handle(Connection& c, const xcb_generic_event_t& event,
                           const std::function<void(const WindowEvent&)>& emit) {
  if (destroyed_) return;
  const auto moved = [&] {
    auto bounds = window_frame_bounds(c, target_);
    if (bounds && bounds_ != *bounds) {
      bounds_ = *bounds;
      emit({WindowEventKind::MovedOrResized, target_, *bounds});
    }
  };
  // Told once per change: a window manager unmaps the frame and the client one after the other, or (a
  // compositing one) leaves both mapped and marks the window iconic.
  const auto visibility = [&](std::optional<bool> iconic) {
    const bool shown = read_shown(c, target_, iconic);
    if (shown == shown_) return;
    shown_ = shown;
    emit({shown ? WindowEventKind::Shown : WindowEventKind::Hidden, target_, {}, shown});
  };
  const auto ours = [&](xcb_window_t w) { return w == target_.id || w == frame_; };
  switch (event.response_type & kEventTypeMask) {
    case XCB_UNMAP_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
      if (ours(e.window)) visibility(read_iconic(c, target_));
      break;
    }
    case XCB_MAP_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
      if (ours(e.window)) visibility(read_iconic(c, target_));
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
      if (e.window == target_.id) {
        destroyed_ = true;
        emit({WindowEventKind::Destroyed, target_, {}});
      }
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      if (ours(e.window)) moved();
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
      if (e.window != target_.id) break;
      if (auto frame = top_level_ancestor(c, target_.id)) {
        frame_ = *frame;
        follow_frame(c, frame_, target_);
      }
      moved();
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (e.window != target_.id || (e.atom != c.atom("_NET_WM_STATE") && e.atom != c.atom("WM_STATE"))) break;
      const std::optional<bool> iconic = read_iconic(c, target_);
      visibility(iconic);
      auto maximized = read_maximized_placement(c, target_, iconic);
      if (maximized && *maximized != maximized_) {
        maximized_ = *maximized;
        emit({maximized_ ? WindowEventKind::Maximized : WindowEventKind::Unmaximized, target_, {}});
      }
      break;
    }
    default:
      break;
  }
}

// ---- WindowEventWatcher -------------------------------------------------------------------------------

struct WindowEventWatcher::State {
  Connection conn;
  // Shared with the posted calls, which may outlive the watcher.
  std::shared_ptr<const WindowEventHandler> handler;
  PostTask post;
  std::optional<TargetTracker> tracker;  // absent: watching the top-levels
  Wakeup wakeup;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread thread;

  State(Connection c, WindowEventHandler h, PostTask p)
      : conn(std::move(c)), handler(std::make_shared<const WindowEventHandler>(std::move(h))), post(std::move(p)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Whoever releases the state last (the owner, or a posted end that never ran) ends the thread first.
  ~State() { stop_and_join(); }

  void stop_and_join() {
    stop.store(true);
    wakeup.signal();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  void deliver(const WindowEvent& event) {
    // A panic in the handler is logged by the hook and ends neither the thread nor the process.
    if (!post) {
      (void)catch_panic([&] { (*handler)(event); });
      return;
    }
    auto posted = post([h = handler, event] { (void)catch_panic([&] { (*h)(event); }); });
    if (!posted) {
      // The main thread takes no more tasks (the program is exiting): nothing is left to tell it.
      TESSALY_WARN_TO(kWindowEventsLogTarget, "Stopping window events, as they can no longer be handed on: {}",
                      error_chain_text(posted.error()));
      stop.store(true);
    }
  }

  void handle(const xcb_generic_event_t& event) {
    if (tracker) {
      tracker->handle(conn, event, [this](const WindowEvent& e) { deliver(e); });
      return;
    }
    switch (event.response_type & kEventTypeMask) {
      case XCB_CREATE_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        if (e.parent == conn.root()) deliver({WindowEventKind::TopLevelCreated, XWindow{e.window}, {}});
        break;
      }
      case XCB_MAP_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
        if (e.event == conn.root()) deliver({WindowEventKind::TopLevelMapped, XWindow{e.window}, {}, true});
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (e.event == conn.root()) deliver({WindowEventKind::TopLevelDestroyed, XWindow{e.window}, {}});
        break;
      }
      default:
        break;
    }
  }

  void run() {
    while (!stop.load()) {
      while (!stop.load()) {
        auto event = conn.poll_event();
        if (!event) break;
        if (event->response_type != 0) handle(*event);  // errors of unchecked requests: the window went away
      }
      if (!conn.status()) break;
      if (stop.load()) break;
      wait_for_events(conn, &wakeup, std::nullopt);
    }
    ended.store(true);
  }
};

WindowEventWatcher::WindowEventWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {
  state_->thread = core::start_named_thread(
      "window_events", [s = state_.get()] { s->run(); },
      [s = state_.get()](const PanicInfo&) { s->ended.store(true); });
}

Result<WindowEventWatcher> WindowEventWatcher::watch_window(XWindow target, WindowEventHandler handler, PostTask post) {
  auto conn = TESSALY_TRY(Connection::open());
  auto state = std::make_shared<State>(std::move(conn), std::move(handler), std::move(post));
  state->tracker = TESSALY_TRY(TargetTracker::start(state->conn, target));
  return WindowEventWatcher(std::move(state));
}

Result<WindowEventWatcher> WindowEventWatcher::watch_top_levels(WindowEventHandler handler, PostTask post) {
  auto conn = TESSALY_TRY(Connection::open());
  auto state = std::make_shared<State>(std::move(conn), std::move(handler), std::move(post));
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  TESSALY_TRY(state->conn.check(
      xcb_change_window_attributes_checked(state->conn.get(), state->conn.root(), XCB_CW_EVENT_MASK, &mask),
      "ChangeWindowAttributes of the root"));
  return WindowEventWatcher(std::move(state));
}

WindowEventWatcher::WindowEventWatcher(WindowEventWatcher&&) noexcept = default;
WindowEventWatcher& WindowEventWatcher::operator=(WindowEventWatcher&& other) noexcept {
  WindowEventWatcher gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}

WindowEventWatcher::~WindowEventWatcher() {
  if (!state_) return;
  auto state = std::move(state_);
  if (!state->post) {
    state->stop_and_join();
    return;
  }
  // Stop reading now; the join happens where the handler runs, after the calls posted before it.
  state->stop.store(true);
  state->wakeup.signal();
  auto posted = state->post([state] { state->stop_and_join(); });
  if (!posted) {
    // The main thread has stopped taking tasks: the program is shutting down, and the thread is simply
    // joined here.
    TESSALY_INFO_TO(kWindowEventsLogTarget, "Joining the window event thread in place: {}",
                    error_chain_text(posted.error()));
    state->stop_and_join();
  }
}

bool WindowEventWatcher::has_ended() const { return state_->ended.load(); }

}  // namespace tessaly::platform
