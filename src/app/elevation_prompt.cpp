/*
 * Opens the elevation prompt over the main window and carries out the user's answer. While the
 * prompt is up the main window is disabled, so every way of closing it here has to enable that
 * window again first. An accepted prompt leaves a flag in the application state and then asks for
 * the exit.
 */
#include "app/elevation_prompt.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/instance_creation.hpp"
#include "app/window_events.hpp"
#include "core/log.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kElevationPromptLogTarget = "tessaly_lib::elevation_prompt";

Result<void> open_prompt(const shell::AppHandle& app) {
  TESSALY_INFO_TO(kElevationPromptLogTarget, "Creating elevation required prompt window");
  if (!app.config().product_name)
    return std::unexpected(Error::whatever("The app product name must be set in the app config"));
  // Everything that can be missing is checked before the prompt is built, so these failures leave
  // the windows untouched.
  auto main = app.get_window("main");
  if (!main) return std::unexpected(Error::whatever("Main window not found"));
  const auto data_folder = TESSALY_TRY(webview_data_folder(app));
  shell::WindowBuilder b;
  // Closing finds the prompt by this same label, so the two must change together.
  b.label = "elevation_prompt";
  b.path = "elevation_prompt";
  b.owner = "main";
  b.title = "Tessaly - Elevation Prompt";
  b.inner_size = shell::LogicalSize{450, 200};
  b.center = true;
  b.resizable = false;
  b.skip_taskbar = true;
  b.decorations = false;
  b.background = shell::Rgba{0, 0, 0, 255};
  b.data_folder = data_folder;
  b.on_event = elevation_prompt_window_event_handler(app);
  auto prompt = app.build_window(std::move(b));
  if (!prompt) return std::unexpected(framework_error(prompt.error()));
  // Disabled only once the prompt exists: a failed build returns earlier and leaves the main
  // window usable.
  if (auto disabled = main->set_enabled(false); !disabled) return std::unexpected(framework_error(disabled.error()));
  if (auto focused = prompt->set_focus(); !focused) return std::unexpected(framework_error(focused.error()));
  return {};
}

}  // namespace

void new_elevation_prompt_task(const shell::AppHandle& app) {
  TESSALY_SPAN("new_elevation_prompt_task");
  if (auto opened = open_prompt(app); !opened)
    TESSALY_ERROR_TO(kElevationPromptLogTarget, "{}", render_error_report(opened.error()));
}

void close_elevation_prompt(const shell::AppHandle& app, bool result) {
  TESSALY_SPAN("close_elevation_prompt_command");
  TESSALY_INFO_TO(kElevationPromptLogTarget, "Received command to close elevation prompt with result `{}`", result);
  auto state = app_state(app).value_or(nullptr);
  auto closed = [&]() -> Result<void> {
    auto prompt = app.get_window("elevation_prompt");
    // A prompt that is already gone counts as closed, so an accepted result still goes on to the
    // exit.
    if (!prompt) return {};
    if (auto main = app.get_window("main")) {
      if (auto enabled = main->set_enabled(true); !enabled) return std::unexpected(framework_error(enabled.error()));
    }
    if (auto done = prompt->close(); !done) return std::unexpected(framework_error(done.error()));
    return {};
  }();
  // If enabling or closing failed, the restart is dropped even when the user accepted.
  if (!closed) {
    TESSALY_ERROR_TO(kElevationPromptLogTarget, "{}", render_error_report(closed.error()));
    return;
  }
  if (!result) return;
  TESSALY_INFO_TO(kElevationPromptLogTarget, "Requesting app is restarted as elevated");
  // Set before the exit is requested, so that the flag is already in place when shutdown begins.
  if (state) state->restart_elevated = true;
  app.exit(0);
}

}  // namespace tessaly::app
