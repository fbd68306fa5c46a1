#include "platform/window_events.hpp"

#include <mutex>

#include "core/panic.hpp"
#include "platform/windows.hpp"

namespace tessaly::platform {

namespace {

constexpr std::uint8_t kEventTypeMask = 0x7f;  // the top bit marks events sent by SendEvent

Result<void> select_events(Connection& c, xcb_window_t window, std::uint32_t mask) {
  return c.check(xcb_change_window_attributes_checked(c.get(), window, XCB_CW_EVENT_MASK, &mask),
                 fmt::format("ChangeWindowAttributes of {:#x}", window));
}

}  // namespace

// ---- TargetTracker ------------------------------------------------------------------------------------

Result<TargetTracker> TargetTracker::start(Connection& c, XWindow target) {
  TargetTracker t(target);
  auto selected = select_events(c, target.id, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
  if (!selected) {
    const auto* p = selected.error().source_as<PlatformError>();
    if (p && p->code() == XCB_WINDOW) return std::unexpected(Error::invalid_display(Display::window(target)));
    return std::unexpected(std::move(selected).error());
  }
  t.frame_ = TESSALY_TRY(top_level_ancestor(c, target.id));
  // A reparenting window manager moves the frame, not the client: follow the frame's moves too.
  if (t.frame_ != target.id) {
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c.get(), t.frame_, XCB_CW_EVENT_MASK, &mask);
  }
  if (auto bounds = window_frame_bounds(c, target)) t.bounds_ = *bounds;
  if (auto maximized = is_window_maximized(c, target)) t.maximized_ = *maximized;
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
  switch (event.response_type & kEventTypeMask) {
    case XCB_UNMAP_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
      if (e.window == target_.id) emit({WindowEventKind::Hidden, target_, {}});
      break;
    }
    case XCB_MAP_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_map_notify_event_t&>(event);
      if (e.window == target_.id) emit({WindowEventKind::Shown, target_, {}});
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
      if (e.window == target_.id || e.window == frame_) moved();
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
      if (e.window != target_.id) break;
      if (auto frame = top_level_ancestor(c, target_.id)) {
        frame_ = *frame;
        if (frame_ != target_.id) {
          const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
          xcb_change_window_attributes(c.get(), frame_, XCB_CW_EVENT_MASK, &mask);
        }
      }
      moved();
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (e.window != target_.id || e.atom != c.atom("_NET_WM_STATE")) break;
      auto maximized = is_window_maximized(c, target_);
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
  WindowEventHandler handler;
  std::optional<TargetTracker> tracker;  // absent: watching the top-levels
  Wakeup wakeup;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread thread;

  explicit State(Connection c, WindowEventHandler h) : conn(std::move(c)), handler(std::move(h)) {}

  void deliver(const WindowEvent& event) {
    // A panic in the handler is logged by the hook and ends neither the thread nor the process.
    (void)catch_panic([&] { handler(event); });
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
    set_current_thread_name("window_events");
    while (!stop.load()) {
      while (auto event = conn.poll_event()) {
        if (event->response_type != 0) handle(*event);  // errors of unchecked requests: the window went away
      }
      if (!conn.status()) break;
      if (stop.load()) break;
      wait_for_events(conn, &wakeup, std::nullopt);
    }
    ended.store(true);
  }
};

WindowEventWatcher::WindowEventWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {
  state_->thread = std::thread([s = state_.get()] {
    (void)catch_panic([s] { s->run(); });
    s->ended.store(true);
  });
}

Result<WindowEventWatcher> WindowEventWatcher::watch_window(XWindow target, WindowEventHandler handler) {
  auto conn = TESSALY_TRY(Connection::open());
  auto state = std::make_unique<State>(std::move(conn), std::move(handler));
  state->tracker = TESSALY_TRY(TargetTracker::start(state->conn, target));
  return WindowEventWatcher(std::move(state));
}

Result<WindowEventWatcher> WindowEventWatcher::watch_top_levels(WindowEventHandler handler) {
  auto conn = TESSALY_TRY(Connection::open());
  auto state = std::make_unique<State>(std::move(conn), std::move(handler));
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
  state_->stop.store(true);
  state_->wakeup.signal();
  if (state_->thread.joinable()) state_->thread.join();
}

bool WindowEventWatcher::has_ended() const { return state_->ended.load(); }

}  // namespace tessaly::platform
