/*
 * Assembles the record of an instance: it looks up a name for the display, makes the message
 * channel and starts the body on a blocking thread. A display without a readable name does not
 * stop the start, but a missing application state does, before any thread is started. If the body
 * throws, its wrapper clears the stored instance and throws again.
 */
#include "app/instances.hpp"

#include <exception>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "platform/monitors.hpp"
#include "platform/windows.hpp"
#include "platform/x11.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kInstancesLogTarget = "tessaly_lib::instances";

Result<std::string> find_display_name(const Display& display) {
  auto c = TESSALY_TRY(platform::Connection::open());
  if (const auto* window = display.as_window()) {
    // A missing application name is passed over without a word; an error from the title lookup is
    // the one the caller sees.
    if (auto name = platform::window_app_name(c, *window)) return std::move(*name);
    return platform::window_title(c, *window);
  }
  // The display is not a window here, so `as_monitor` is dereferenced without a check.
  auto monitor = TESSALY_TRY(platform::find_monitor(c, *display.as_monitor()));
  if (auto friendly = platform::monitor_friendly_name(c, monitor)) return std::move(*friendly);
  return monitor.name;
}

// Takes the record out after a body that panicked: the display process normally does it itself, and a
// record left behind would refuse every later instance.
void remove_after_panic(const shell::AppHandle& app) {
  auto state = app_state(app).value_or(nullptr);
  if (!state) return;
  // The creator holds this lock until it has stored the instance, so even a body that throws at
  // once is cleared after the storing, not before it.
  auto locked = state->record->lock();
  InstancesStateSyncGuard guard(app, locked->instances_state);
  guard->instance.reset();
}

}  // namespace

std::optional<std::string> display_name(const Display& display) {
  auto name = find_display_name(display);
  if (name) return std::move(*name);
  TESSALY_WARN_TO(kInstancesLogTarget, "Failed to get display name for instance: {}... Proceeding with no display name",
                  render_error_report(name.error()));
  return std::nullopt;
}

Result<Instance> create_instance(core::Runtime& runtime, const shell::AppHandle& app,
                                 const config::PersistentState& state, double text_scale_factor, const Display& display,
                                 DisplayProcessBody body) {
  TESSALY_INFO_TO(kInstancesLogTarget, "Creating instance");
  auto name = display_name(display);
  auto hooks = std::make_shared<const AppHooksOverState>(app, TESSALY_TRY(app_state(app))->record);
  auto [sender, receiver] = core::unbounded_channel<display_process::DisplayProcessMessage>();
  // The task gets its own sender, while the original goes into the returned record. The persistent
  // state is copied because `state` is a reference into the locked record, which the task
  // outlives.
  auto task = runtime.spawn_blocking([app, hooks, display, receiver = std::move(receiver), sender = sender,
                                      copy = state, text_scale_factor, body = std::move(body)]() mutable {
    try {
      body(hooks, display, std::move(receiver), std::move(sender), std::move(copy), text_scale_factor);
    } catch (...) {
      // Runs before the rethrow, so the instance is already removed when the task's handle reports
      // the failure.
      remove_after_panic(app);
      throw;
    }
  });
  return Instance{.sender = std::move(sender),
                  .task = std::move(task),
                  .display_name = std::move(name),
                  .id = 0,
                  .display_kind = display.kind(),
                  .status = InstanceStatus::starting};
}

}  // namespace tessaly::app
