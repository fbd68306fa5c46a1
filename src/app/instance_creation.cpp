/*
 * Starts an instance in one of two ways while the application state's lock is held: at once when a
 * monitor is wanted and exactly one exists, otherwise through selector windows whose labels are
 * recorded as the pending creation. That record is written only after every window has been built,
 * so it names windows that were all made. Each window's handler later takes the same lock and, on
 * destruction, looks the others up by label to close them. Failures travel up as results to
 * `new_instance`, which logs them.
 */
#include "app/instance_creation.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/services.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "shell/text_scale.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kInstanceCreationLogTarget = "tessaly_lib::instance_creation";

// A later build that fails leaves no window behind: a selector without a creation covers a monitor with
// nothing to end it.
void close_windows(const std::vector<shell::Window>& windows) {
  // A failed close is logged and the loop goes on, because the caller returns the build's own
  // error and the remaining windows still have to go.
  for (const auto& window : windows) {
    if (auto closed = window.close(); !closed)
      TESSALY_ERROR_TO(kInstanceCreationLogTarget, "{}", render_error_report(closed.error()));
  }
}

Result<void> open_selector_windows(const shell::AppHandle& app, AppRecord& state, DisplayKind kind) {
  // The guard publishes on every way out of this function, so a failed build also sends the page
  // the state, still without a creation.
  InstancesStateSyncGuard guard(app, state.instances_state);
  TESSALY_INFO_TO(kInstanceCreationLogTarget, "Starting instance creation with display kind `{}`",
                  display_kind_text(kind));
  auto monitors = app.available_monitors();
  if (!monitors) return std::unexpected(framework_error(std::move(monitors).error()));
  const auto data_folder = TESSALY_TRY(webview_data_folder(app));
  const auto backdrop = selector_backdrop();

  std::vector<shell::Window> built;
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    auto window = new_display_selector_window(app, i, (*monitors)[i], data_folder, backdrop);
    if (!window) {
      // The window that failed is not in `built`, so just the earlier ones are closed: a failure
      // at index 2 closes windows 0 and 1.
      close_windows(built);
      return std::unexpected(std::move(window).error());
    }
    built.push_back(std::move(*window));
  }
  // Labels are kept rather than window handles: whoever ends the creation looks each one up again
  // and can find that a window has gone.
  InstanceCreation creation{.display_kind = kind, .display_selector_windows_labels = {}};
  for (const auto& window : built) creation.display_selector_windows_labels.push_back(window.label());
  guard->instance_creation = std::move(creation);
  return {};
}

Result<void> new_instance_locked(const shell::AppHandle& app, const AppServices& services, AppRecord& state,
                                 DisplayKind kind) {
  // Both checks run before any guard exists, so a refused request changes nothing and sends
  // nothing to the page.
  if (state.instances_state.instance_creation)
    return std::unexpected(Error::whatever("An instance creation must not exist"));
  if (state.instances_state.instance) return std::unexpected(Error::whatever("An instance must not exist"));

  // Only a monitor choice can be skipped; any other kind needs a selector even on a single
  // monitor.
  if (kind == DisplayKind::Monitor) {
    auto connection = platform::Connection::open();
    if (!connection) return std::unexpected(std::move(connection).error());
    auto monitors = platform::monitor_infos(*connection);
    if (!monitors) return std::unexpected(std::move(monitors).error());
    if (monitors->size() == 1) {
      TESSALY_INFO_TO(kInstanceCreationLogTarget, "Single monitor detected, skipping monitor selection");
      auto monitor = TESSALY_TRY(platform::monitor_from_point(*connection, 0, 0));
      auto instance = TESSALY_TRY(services.create_instance(
          app, state.persistent_state, shell::ui_text_scale_factor(app), Display::monitor(monitor)));
      {
        // The inner block releases the guard before the download call, so the page is sent the new
        // instance first and the download gets the record with no guard open on it.
        InstancesStateSyncGuard guard(app, state.instances_state);
        guard->instance = std::move(instance);
      }
      services.start_ml_model_bytes_download(state, app);
      return {};
    }
  }
  // Reached for every kind but a monitor, and for a monitor when the count is not exactly one.
  return open_selector_windows(app, state, kind);
}

}  // namespace

double gdk_window_scale(const shell::AppHandle& app) {
  if (auto main = app.get_window("main")) {
    // A scale that cannot be read or is below 1 is passed over in favour of the environment
    // variable.
    if (auto scale = main->scale_factor(); scale && *scale >= 1) return *scale;
  }
  const char* text = std::getenv("GDK_SCALE");
  // `atoi` stops at the first character that is not a digit and gives 0 for text without a number:
  // "2" gives 2, "1.5" gives 1, and "abc" becomes 1 on the next line. The result is never below 1,
  // so callers can divide by it.
  const int scale = text ? std::atoi(text) : 1;
  return scale >= 1 ? scale : 1;
}

Result<std::filesystem::path> webview_data_folder(const shell::AppHandle& app) {
  const auto& product = app.config().product_name;
  // Without a product name the call fails rather than giving the data home itself, which other
  // programs share.
  if (!product) return std::unexpected(Error::whatever("The app product name must be set in the app config"));
  auto data_home = core::known_folder(core::KnownFolder::DataHome);
  if (!data_home) return std::unexpected(framework_error(std::move(data_home).error()));
  return *data_home / *product;
}

std::vector<shell::Window> find_display_selector_windows(const shell::AppHandle& app,
                                                         const std::vector<std::string>& labels,
                                                         std::string_view ending) {
  std::vector<shell::Window> found;
  for (const auto& label : labels) {
    auto window = app.get_window(label);
    if (!window) {
      TESSALY_WARN_TO(
          kInstanceCreationLogTarget,
          "No display selector window found with label `{}`. It might have been destroyed by the user or by another "
          "program{}",
          label, ending);
      // A missing window is no failure, so the result can be shorter than `labels` and its
      // positions need not match theirs.
      continue;
    }
    found.push_back(std::move(*window));
  }
  return found;
}

void new_instance(const shell::AppHandle& app, DisplayKind kind) {
  TESSALY_SPAN("new_instance_command");
  TESSALY_INFO_TO(kInstanceCreationLogTarget, "Received command to create instance");
  // The lambda gives `TESSALY_TRY` something to return from, so a missing state and a failed start
  // both end up in `done`. The lock is released when it returns, before the failure is logged.
  auto done = [&]() -> Result<void> {
    auto state = TESSALY_TRY(app_state(app));
    auto locked = state->record->lock();
    return new_instance_locked(app, *state->services, *locked, kind);
  }();
  if (!done) TESSALY_ERROR_TO(kInstanceCreationLogTarget, "{}", render_error_report(done.error()));
}

std::shared_ptr<const platform::ScreenPicture> selector_backdrop() {
  auto connection = platform::Connection::open();
  if (!connection) {
    TESSALY_WARN_TO(kInstanceCreationLogTarget, "Failed to check for a compositing manager: {}",
                    error_chain_text(connection.error()));
    return nullptr;
  }
  auto composited = platform::compositing_manager_running(*connection);
  if (!composited) {
    TESSALY_WARN_TO(kInstanceCreationLogTarget, "Failed to check for a compositing manager: {}",
                    error_chain_text(composited.error()));
    // A failed check gives the same null as a running compositing manager: the selectors are still
    // built, just without a picture.
    return nullptr;
  }
  if (*composited) return nullptr;
  TESSALY_INFO_TO(kInstanceCreationLogTarget,
                  "No compositing manager runs: the display selectors show a picture of the screen");
  const auto& screen = connection->screen();
  auto picture = platform::read_screen_area(*connection, {0, 0, screen.width_in_pixels, screen.height_in_pixels});
  if (!picture) {
    TESSALY_WARN_TO(kInstanceCreationLogTarget, "Failed to take a picture of the screen: {}",
                    error_chain_text(picture.error()));
    return nullptr;
  }
  // Shared and const, so all selectors can hold the one picture without copying its pixels.
  return std::make_shared<const platform::ScreenPicture>(std::move(*picture));
}

Result<shell::Window> new_display_selector_window(const shell::AppHandle& app, std::size_t index,
                                                  const platform::MonitorInfo& monitor,
                                                  const std::filesystem::path& data_folder,
                                                  std::shared_ptr<const platform::ScreenPicture> backdrop) {
  const std::string label = fmt::format("display_selector_{}", index);
  const double scale = gdk_window_scale(app);
  TESSALY_INFO_TO(kInstanceCreationLogTarget,
                  "Creating display selector window with label `{}` at position `{}x{}` with scale factor `{}`", label,
                  monitor.rect.x, monitor.rect.y, scale);
  shell::WindowBuilder b;
  b.label = label;
  b.path = "display_selector";
  b.title = "Tessaly - Display Selector";
  // Monitor rectangles are in physical pixels and the builder takes logical ones: at scale 2, a
  // monitor starting at x = 3840 gets the position 1920.
  b.position = shell::LogicalPosition{monitor.rect.x / scale, monitor.rect.y / scale};
  // No size is set, so the window relies on being maximized to cover the monitor its position
  // lands on.
  b.maximized = true;
  b.resizable = false;
  b.decorations = false;
  b.transparent = true;
  b.background = shell::Rgba{0, 0, 0, 255};
  b.always_on_top = true;
  b.skip_taskbar = true;
  b.visible = false;
  b.data_folder = data_folder;
  // The main window's web process runs the page: no process to start, the page's code already loaded.
  b.related = "main";
  b.backdrop = std::move(backdrop);
  b.on_event = display_selector_window_event_handler(app, label);
  auto window = app.build_window(std::move(b));
  if (!window) return std::unexpected(framework_error(std::move(window).error()));
  return window;
}

shell::WindowEventHandler display_selector_window_event_handler(shell::AppHandle app, std::string label) {
  // The handler outlives this call, so it owns its copies of the app handle and the label.
  return [app = std::move(app), label = std::move(label)](const shell::Window&, const shell::WindowEvent& event) {
    TESSALY_SPAN("display_selector_window_event_handler", {{"window_label", label}});
    if (!std::holds_alternative<shell::window_event::Destroyed>(event)) return;
    TESSALY_INFO_TO(kInstanceCreationLogTarget, "Window destroyed");
    // A window may be destroyed when the state is not available; there is then no creation to end.
    auto state = app_state(app).value_or(nullptr);
    if (!state) return;
    std::optional<Error> failure;
    {
      auto locked = state->record->lock();
      InstancesStateSyncGuard guard(app, locked->instances_state);
      // The first destroyed selector finds the creation and ends it; once it is removed, the
      // events of the windows closed here find none and close nothing.
      if (guard->instance_creation) {
        TESSALY_INFO_TO(kInstanceCreationLogTarget, "Instance creation still exists, cancelling it");
        for (const auto& window :
             find_display_selector_windows(app, guard->instance_creation->display_selector_windows_labels)) {
          if (!keep_first_error(failure, window.close(), framework_error)) break;
        }
        if (!failure) guard->instance_creation.reset();
      }
    }
    // Logged after the inner block, with the guard and the lock already released.
    if (failure) TESSALY_ERROR_TO(kInstanceCreationLogTarget, "{}", render_error_report(*failure));
  };
}

}  // namespace tessaly::app
