#pragma once

// The window attribute monitor: while an instance runs, the censored windows get window transitions
// disabled and an iconic (static) representation in thumbnails, as the instance settings ask; shell
// windows of the thumbnail and task-switcher kind that appear make it apply them again; destroyed windows
// are forgotten; when it stops, what it set goes back to off. One monitor runs per desktop service; its
// state lives behind a lock of its own, owned by the guard the caller holds, whose release stops it. The desktop is
// reached through a `WindowAttributeService`: on X11 neither attribute exists, so setting them has no effect there
// (said once at INFO); tests use a fake.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_records.hpp"
#include "core/display.hpp"
#include "core/error.hpp"

namespace tessaly::display_process {

enum class WindowAttribute : std::uint8_t {
  TransitionsForceDisabled = 3,
  ForceIconicRepresentation = 7,
};

enum class TopLevelEventKind : std::uint8_t { Created, Shown, Destroyed };
struct TopLevelEvent {
  TopLevelEventKind kind = TopLevelEventKind::Created;
  XWindow window;
};

// Keeps a watch of top-level windows alive; releasing it stops the watch and waits for a handler call in
// progress.
class TopLevelWatch {
 public:
  virtual ~TopLevelWatch() = default;
};

// What the monitor needs of the desktop. Thread rule: the monitor calls every member under its own
// lock, from the display process's thread or from the watch's thread, never two at once.
class WindowAttributeService {
 public:
  virtual ~WindowAttributeService() = default;
  // Set while a monitor works on this desktop: what it sets is the desktop's, and a second monitor would
  // undo the first's. Only the monitor's start and stop touch it.
  std::atomic<bool> monitored{false};
  // Every top-level window (for a monitor instance).
  virtual Result<std::vector<XWindow>> top_level_windows() = 0;
  // False for a window that no longer exists.
  virtual bool window_exists(XWindow window) = 0;
  // Tool windows are left alone: override-redirect, or typed other than normal or dialog.
  virtual bool is_tool_window(XWindow window) = 0;
  // One of this program's own windows.
  virtual bool is_own_window(XWindow window) = 0;
  // The window's class (`WM_CLASS`); none when it has none or is gone.
  virtual std::optional<std::string> window_class(XWindow window) = 0;
  virtual Result<void> set_attribute(XWindow window, WindowAttribute attribute, bool on) = 0;
  // Calls `handler` on a thread of the watch for top-level windows created, shown and destroyed.
  virtual Result<std::unique_ptr<TopLevelWatch>> watch_top_levels(
      std::function<void(const TopLevelEvent&)> handler) = 0;
};

// The X11 service over a connection of its own.
Result<std::shared_ptr<WindowAttributeService>> x11_window_attribute_service();

// Says that the window transition and iconic representation settings do nothing on X11; the program's
// set-up says it once.
void log_window_attribute_settings_unused();

namespace detail {
struct DwmAttributeMonitor;
}

// Owns the running monitor and stops it when released. Move-only; used by one thread at a time.
class DwmAttributeMonitorGuard {
 public:
  DwmAttributeMonitorGuard(DwmAttributeMonitorGuard&& other) noexcept = default;
  DwmAttributeMonitorGuard& operator=(DwmAttributeMonitorGuard&& other) noexcept;
  ~DwmAttributeMonitorGuard();

  // Takes the settings of an applied configuration: every treated window back to off, then applied anew.
  // A moved-from guard has nothing to do.
  Result<void> update(const config::InstancesConfig& config);

 private:
  friend Result<DwmAttributeMonitorGuard> start_dwm_attribute_monitor(std::shared_ptr<WindowAttributeService>,
                                                                      const config::InstancesConfig&,
                                                                      std::optional<std::vector<XWindow>>);
  explicit DwmAttributeMonitorGuard(std::shared_ptr<detail::DwmAttributeMonitor> monitor)
      : monitor_(std::move(monitor)) {}
  std::shared_ptr<detail::DwmAttributeMonitor> monitor_;  // null once moved from
};

// Starts the monitor: the censored window of a window instance (`windows`), or every top-level window
// (none given). Fails while another monitor works on `service`, and with the enumeration's error (having
// restored what it had set).
Result<DwmAttributeMonitorGuard> start_dwm_attribute_monitor(std::shared_ptr<WindowAttributeService> service,
                                                             const config::InstancesConfig& config,
                                                             std::optional<std::vector<XWindow>> windows);

}  // namespace tessaly::display_process
