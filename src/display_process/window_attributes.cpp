/*
 * Keeps two window attributes switched on for a set of windows and remembers, per window id, which
 * ones it asked for, so that they can be switched off again. Starting claims the service, opens
 * the watch, treats the windows and only then publishes the state; from there the guard's thread
 * and the watch's thread both work on that state under the monitor's lock. Events of shell windows
 * cause a new pass over all the windows, and destroyed windows leave the record. Stopping empties
 * the state first, restores from the record, and releases the watch after the lock. The X11
 * service at the end answers the window queries through its own connection.
 */
#include "display_process/window_attributes.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>

#include "core/log.hpp"
#include "platform/window_events.hpp"
#include "platform/windows.hpp"
#include "platform/x11.hpp"

namespace tessaly::display_process {

namespace {

constexpr std::string_view kWindowAttributesLogTarget = "tessaly_lib::window_attribute";

// Shell windows whose appearance makes the monitor apply the attributes again, tried in this order; a
// class matches when it contains the text.
constexpr std::array<std::string_view, 9> kWatchedClasses = {
    "TaskListThumbnailWnd", "ThumbnailClass", "TaskbarThumbnailWnd", "MultitaskingViewFrame",     "TaskSwitcherWnd",
    "AltTabFrame",          "TaskbarFrame",   "ImmersiveLauncher",   "Windows.UI.Core.CoreWindow"};

// Which attributes the settings asked for when one window was last treated. Restoring switches off
// just these, whatever the settings say by then.
struct AppliedDwmAttributes {
  bool transitions_disabled = false;
  bool iconic_representation = false;
};

struct DwmAttributeMonitorState {
  std::shared_ptr<WindowAttributeService> service;
  std::optional<std::vector<XWindow>> windows;  // absent: every top-level window
  // Keyed by window id, with an entry for each treated window that is not known to be destroyed.
  // Skipped windows have none, so restoring leaves them alone.
  std::map<std::uint32_t, AppliedDwmAttributes> record;
  std::unique_ptr<TopLevelWatch> watch;
  bool disable_transitions = false;
  bool force_iconic_representation = false;
};

}  // namespace
}  // namespace tessaly::display_process

namespace tessaly::display_process::detail {

// The guard's monitor. Lock order: its lock is the innermost; the watch's thread takes it in its handler,
// so the watch is never released (joined) while the lock is held.
struct DwmAttributeMonitor {
  std::mutex lock;
  std::optional<DwmAttributeMonitorState> state;  // lock; empty once stopped
};

}  // namespace tessaly::display_process::detail

namespace tessaly::display_process {
namespace {

using Monitor = detail::DwmAttributeMonitor;

std::string hex(XWindow w) { return fmt::format("{:#x}", w.id); }

// A failure ends here as a DEBUG line, so that one window that refuses an attribute does not keep
// the others from being treated or restored.
void set_logged(DwmAttributeMonitorState& state, XWindow window, WindowAttribute attribute, bool on,
                std::string_view what) {
  auto set = state.service->set_attribute(window, attribute, on);
  if (!set)
    TESSALY_DEBUG_TO(kWindowAttributesLogTarget, "Failed to {} for window {}: Err({})", what, hex(window),
                     error_chain_text(set.error()));
}

void apply_dwm_attributes(DwmAttributeMonitorState& state, XWindow window) {
  // A window that is gone or is a tool window returns before the record is written, so it is not
  // touched on restore either.
  if (!state.service->window_exists(window) || state.service->is_tool_window(window)) return;
  if (state.disable_transitions)
    set_logged(state, window, WindowAttribute::TransitionsForceDisabled, true, "set transitions disabled");
  if (state.force_iconic_representation)
    set_logged(state, window, WindowAttribute::ForceIconicRepresentation, true, "set iconic representation");
  // Written from the settings, not from the outcome of the calls above: an attribute that failed
  // to go on still gets an "off" later. A repeated pass overwrites the entry with the same values,
  // because `update` clears the record whenever the settings change.
  state.record[window.id] = {state.disable_transitions, state.force_iconic_representation};
}

Result<void> apply_dwm_attributes_to_all_windows(DwmAttributeMonitorState& state) {
  // A given list needs no enumeration and so cannot fail here. An empty list is not the same as an
  // absent one: it treats no window, while an absent one treats every top-level window found at
  // the time of the pass.
  if (state.windows) {
    for (const auto w : *state.windows) apply_dwm_attributes(state, w);
    return {};
  }
  const auto windows = TESSALY_TRY(state.service->top_level_windows());
  for (const auto w : windows) apply_dwm_attributes(state, w);
  return {};
}

// Works from the record alone and leaves it empty, so a second call does nothing. The caller holds
// the monitor's lock or, during start, the state is not published yet.
void restore_dwm_attributes(DwmAttributeMonitorState& state) {
  for (const auto& [id, applied] : state.record) {
    // X ids are reused: a window that is gone may be someone else's new window by now.
    const XWindow window{id};
    if (!state.service->window_exists(window)) continue;
    if (applied.transitions_disabled)
      set_logged(state, window, WindowAttribute::TransitionsForceDisabled, false, "restore transitions");
    if (applied.iconic_representation)
      set_logged(state, window, WindowAttribute::ForceIconicRepresentation, false, "restore iconic representation");
  }
  state.record.clear();
}

// The watch's handler, on its thread; nothing once the monitor has stopped.
void on_top_level_event(Monitor& monitor, const TopLevelEvent& event) {
  std::lock_guard lock(monitor.lock);
  if (!monitor.state) return;
  auto& state = *monitor.state;
  if (event.kind == TopLevelEventKind::Destroyed) {
    // Forgetting the id keeps a later restore from switching attributes off on a new window that
    // was given the same id.
    state.record.erase(event.window.id);
    return;
  }
  // Tested before the class, so this program's own windows never start a new pass, even if their
  // class text would match.
  if (state.service->is_own_window(event.window)) return;
  // Created and shown events both get here, so one shell window can cause two passes. A window
  // whose class cannot be found is ignored.
  const auto window_class = state.service->window_class(event.window);
  if (!window_class) return;
  const bool watched = std::any_of(kWatchedClasses.begin(), kWatchedClasses.end(), [&](std::string_view text) {
    return window_class->find(text) != std::string::npos;
  });
  if (!watched) return;
  TESSALY_DEBUG_TO(kWindowAttributesLogTarget,
                   "Window with class `{}` shown, reapplying window attributes to all windows", *window_class);
  (void)apply_dwm_attributes_to_all_windows(state);  // dropped, as a shell window's re-application is best effort
}

void stop_dwm_attribute_monitor(Monitor& monitor) {
  // Both are declared outside the locked block, so that they outlive the state they are taken from
  // and can be used once the lock is released.
  std::unique_ptr<TopLevelWatch> watch;
  std::shared_ptr<WindowAttributeService> service;
  {
    std::lock_guard lock(monitor.lock);
    if (!monitor.state) return;
    auto state = std::move(*monitor.state);
    // Moving the value out leaves the optional engaged. This reset is what makes a handler waiting
    // for the lock, or a later stop or `update`, find nothing and return, so no pass can follow
    // the restore below.
    monitor.state.reset();
    restore_dwm_attributes(state);
    watch = std::move(state.watch);
    service = std::move(state.service);
  }
  watch.reset();  // outside the lock: its thread may be waiting for it
  // Cleared last: a new monitor can claim the service only after this one has restored its windows
  // and its watch has ended.
  service->monitored.store(false);
}

}  // namespace

DwmAttributeMonitorGuard& DwmAttributeMonitorGuard::operator=(DwmAttributeMonitorGuard&& other) noexcept {
  // Takes over the monitor held so far and stops it when this function returns, after `monitor_`
  // has received the new one.
  DwmAttributeMonitorGuard gone(std::move(*this));
  monitor_ = std::move(other.monitor_);
  return *this;
}

DwmAttributeMonitorGuard::~DwmAttributeMonitorGuard() {
  if (monitor_) stop_dwm_attribute_monitor(*monitor_);
}

// Holds the lock for the whole change, so an event on the watch's thread sees either the old
// settings fully applied or the new ones. If the enumeration fails, the old attributes are already
// off and the new settings stay stored, so the next shell window tries them again.
Result<void> DwmAttributeMonitorGuard::update(const config::InstancesConfig& config) {
  if (!monitor_) return {};
  std::lock_guard lock(monitor_->lock);
  auto& state = monitor_->state;
  if (!state) return {};
  state->disable_transitions = config.disable_windows_transitions;
  state->force_iconic_representation = config.enable_windows_iconic_representation;
  // Reads the record, not the flags just changed. With transitions going from true to false, the
  // entry still says true and sends an "off"; the pass that follows then records false.
  restore_dwm_attributes(*state);
  return apply_dwm_attributes_to_all_windows(*state);
}

Result<DwmAttributeMonitorGuard> start_dwm_attribute_monitor(std::shared_ptr<WindowAttributeService> service,
                                                             const config::InstancesConfig& config,
                                                             std::optional<std::vector<XWindow>> windows) {
  TESSALY_INFO_TO(kWindowAttributesLogTarget, "Starting window attribute monitor");
  // The exchange tests and claims in one atomic step, so of two starts at once only one gets
  // through. A refused start leaves the flag set, as it belongs to the running monitor.
  if (service->monitored.exchange(true))
    return std::unexpected(Error::whatever(
        "The window attribute monitor cannot be started until the guard from the previous start has been dropped"));
  auto monitor = std::make_shared<Monitor>();
  DwmAttributeMonitorState state;
  state.service = std::move(service);
  state.windows = std::move(windows);
  state.disable_transitions = config.disable_windows_transitions;
  state.force_iconic_representation = config.enable_windows_iconic_representation;
  std::unique_ptr<TopLevelWatch> failed_watch;  // released after the lock on failure
  {
    // Held from before the watch exists, so that its first event waits for the state.
    std::lock_guard lock(monitor->lock);
    // The handler holds the monitor weakly because the monitor's state owns the watch; a strong
    // pointer would make the two keep each other alive. The watch starts before the first pass, so
    // a window destroyed during the pass is still reported, and its entry is erased once the lock
    // is free.
    auto watch = state.service->watch_top_levels([weak = std::weak_ptr<Monitor>(monitor)](const TopLevelEvent& event) {
      if (auto monitor = weak.lock()) on_top_level_event(*monitor, event);
    });
    if (!watch) {
      // The claim was made before the watch was tried, so it must be given back here, or no later
      // start on this service would succeed.
      state.service->monitored.store(false);
      return std::unexpected(std::move(watch).error());
    }
    state.watch = std::move(*watch);
    if (auto applied = apply_dwm_attributes_to_all_windows(state); !applied) {
      restore_dwm_attributes(state);
      // Locals are released in reverse order: the lock goes first, then this watch. Its thread may
      // be waiting for the lock; it then finds `monitor->state` empty and returns, so the join can
      // finish.
      failed_watch = std::move(state.watch);
      state.service->monitored.store(false);
      return std::unexpected(std::move(applied).error());
    }
    // Published only once every step has succeeded; events that waited for the lock see the
    // complete state from here on.
    monitor->state = std::move(state);
  }
  return DwmAttributeMonitorGuard(std::move(monitor));
}

// ---- X11 ----------------------------------------------------------------------------------------------

namespace {

// Ties the watcher's life to the handle's: releasing the handle destroys the watcher it holds.
class X11WatchHandle final : public TopLevelWatch {
 public:
  explicit X11WatchHandle(platform::WindowEventWatcher watcher) : watcher_(std::move(watcher)) {}

 private:
  platform::WindowEventWatcher watcher_;
};

class X11WindowAttributeService final : public WindowAttributeService {
 public:
  explicit X11WindowAttributeService(platform::Connection conn) : conn_(std::move(conn)) {}

  Result<std::vector<XWindow>> top_level_windows() override {
    const auto tops = TESSALY_TRY(platform::top_level_windows(conn_));
    std::vector<XWindow> windows;
    for (const auto& t : tops) windows.push_back(XWindow{t.client});
    return windows;
  }

  bool window_exists(XWindow window) override {
    auto exists = platform::window_exists(conn_, window);
    // A failed query counts as a window that is gone, so both treating and restoring skip it.
    return exists && *exists;
  }

  bool is_tool_window(XWindow window) override {
    auto attributes = conn_.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(conn_.get(), window.id),
                                  "GetWindowAttributes");
    // A window whose attributes cannot be read is treated like an override-redirect one and left
    // alone.
    if (!attributes || (*attributes)->override_redirect) return true;
    auto types = platform::get_cardinals(conn_, window.id, conn_.atom("_NET_WM_WINDOW_TYPE"));
    if (!types || !*types || (*types)->empty()) return false;  // untyped: a normal window
    const xcb_atom_t normal = conn_.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const xcb_atom_t dialog = conn_.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    // One match in the list is enough: a window typed utility and dialog is not a tool window,
    // while one typed only dock is.
    return std::none_of((*types)->begin(), (*types)->end(), [&](auto t) { return t == normal || t == dialog; });
  }

  bool is_own_window(XWindow window) override {
    auto pid = platform::get_cardinals(conn_, window.id, conn_.atom("_NET_WM_PID"));
    // A window without a readable process id counts as not our own.
    return pid && *pid && !(*pid)->empty() && (**pid)[0] == static_cast<std::uint32_t>(::getpid());
  }

  std::optional<std::string> window_class(XWindow window) override {
    if (auto own = class_of(window.id)) return own;
    // A window manager's frame carries no class: its client inside does.
    auto tree = conn_.reply(xcb_query_tree_reply, xcb_query_tree(conn_.get(), window.id), "QueryTree");
    if (!tree) return std::nullopt;
    const auto* children = xcb_query_tree_children(tree->get());
    // Goes one level down only. The children come in stacking order from the bottom, and the first
    // with a class decides.
    for (int i = 0; i < xcb_query_tree_children_length(tree->get()); ++i)
      if (auto inner = class_of(children[i])) return inner;
    return std::nullopt;
  }

  // Succeeds without doing anything, so the monitor keeps its record and runs its passes on X11 as
  // elsewhere, with no failure lines in the log.
  Result<void> set_attribute(XWindow, WindowAttribute, bool) override { return {}; }

  Result<std::unique_ptr<TopLevelWatch>> watch_top_levels(std::function<void(const TopLevelEvent&)> handler) override {
    auto watcher = TESSALY_TRY(
        platform::WindowEventWatcher::watch_top_levels([handler = std::move(handler)](const platform::WindowEvent& e) {
          using platform::WindowEventKind;
          // Three kinds of watcher event are passed on, each translated to the monitor's own; all
          // others are dropped here.
          if (e.kind == WindowEventKind::TopLevelCreated) handler({TopLevelEventKind::Created, e.window});
          if (e.kind == WindowEventKind::TopLevelMapped) handler({TopLevelEventKind::Shown, e.window});
          if (e.kind == WindowEventKind::TopLevelDestroyed) handler({TopLevelEventKind::Destroyed, e.window});
        }));
    return std::unique_ptr<TopLevelWatch>(std::make_unique<X11WatchHandle>(std::move(watcher)));
  }

 private:
  // The class part of WM_CLASS ("instance\0class\0"), else its instance part.
  std::optional<std::string> class_of(xcb_window_t window) {
    auto property = platform::get_property(conn_, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 4096);
    if (!property || !*property) return std::nullopt;
    const std::string text = (*property)->text();
    // For "term\0Term\0" the split is at 4, the rest from 5 is "Term\0", and cutting at its
    // terminator gives "Term". For "term\0\0" the rest is empty, so the instance part "term" is
    // returned. Text without a terminator is returned whole.
    const auto split = text.find('\0');
    if (split == std::string::npos) return text;
    std::string name = text.substr(split + 1);
    if (const auto end = name.find('\0'); end != std::string::npos) name.resize(end);
    return name.empty() ? text.substr(0, split) : name;
  }

  platform::Connection conn_;
};

}  // namespace

void log_window_attribute_settings_unused() {
  TESSALY_INFO_TO(kWindowAttributesLogTarget,
                  "X11 has no window transitions or iconic thumbnails: the window transition and iconic representation "
                  "settings have no effect");
}

// Each call opens a connection and makes a new service with a `monitored` flag of its own, so the
// rule of one monitor at a time holds among the users of one returned service.
Result<std::shared_ptr<WindowAttributeService>> x11_window_attribute_service() {
  auto conn = TESSALY_TRY(platform::Connection::open());
  return std::shared_ptr<WindowAttributeService>(std::make_shared<X11WindowAttributeService>(std::move(conn)));
}

}  // namespace tessaly::display_process
