#include "app/display_choice.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/elevation_prompt.hpp"
#include "app/instance_creation.hpp"
#include "app/services.hpp"
#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "core/runtime.hpp"
#include "platform/monitors.hpp"
#include "platform/windows.hpp"
#include "shell/text_scale.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kDisplayChoiceLogTarget = "tessaly_lib::display_choice";

std::string text_or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

std::int32_t scaled(std::int32_t value, double scale) {
  const double product = std::trunc(value * scale);
  if (std::isnan(product)) return 0;
  if (product <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (product >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(product);
}

// What the log lines of a naming, elevation or desktop query show: the platform's own message and code,
// not the kind's bare "System error".
std::string failure_text(const Error& error) {
  if (const auto* platform = error.source_as<PlatformError>()) return platform->display_text();
  return error_chain_text(error);
}

// Root may read every process; anyone else may not censor a window of a process running as root.
bool window_needs_elevation(platform::Connection& c, XWindow window) {
  bool target_elevated = false;
  if (auto pid = platform::window_pid(c, window)) {
    // A window without a process id has no privileged process behind it that we know of.
    if (auto uid = platform::process_effective_uid(*pid)) {
      target_elevated = *uid == 0;
    } else {
      TESSALY_ERROR_TO(kDisplayChoiceLogTarget,
                       "While checking if the window of display is from an elevated process: {}",
                       failure_text(uid.error()));
      target_elevated = true;
    }
  }
  if (!target_elevated) return false;
  return platform::current_effective_uid() != 0;
}

// What the click chose: a display for the instance, nothing under the point, or a window that needs us
// elevated first.
struct NothingChosen {};
struct ElevationNeeded {};
using Choice = std::variant<Display, NothingChosen, ElevationNeeded>;

// The creation's selector windows and their X windows (to look through at the point); the first failed
// handle query is kept in `failure`.
struct Selectors {
  std::vector<shell::Window> windows;
  std::vector<xcb_window_t> ids;
};
Selectors find_selectors(const shell::AppHandle& app, const InstanceCreation& creation, std::optional<Error>& failure) {
  Selectors s{find_display_selector_windows(app, creation.display_selector_windows_labels, "."), {}};
  for (const auto& window : s.windows) {
    auto xid = window.xid();
    if (keep_first_error(failure, xid, framework_error)) s.ids.push_back(*xid);
  }
  return s;
}

// Asks every selector window to close, even after a failed handle query (`failure`, returned first): a
// selector left open covers the screen with nothing behind it to end it.
Result<void> close_selectors(const Selectors& selectors, std::optional<Error> failure) {
  for (const auto& window : selectors.windows) keep_first_error(failure, window.close(), framework_error);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

Result<Choice> choose_monitor(platform::Connection& connection, std::int32_t x, std::int32_t y) {
  const auto monitor = TESSALY_TRY(platform::monitor_from_point(connection, x, y));
  std::optional<std::string> name;
  if (auto info = platform::find_monitor(connection, monitor)) {
    name = platform::monitor_friendly_name(connection, *info);
    if (!name) name = info->name;
  } else {
    TESSALY_ERROR_TO(kDisplayChoiceLogTarget, "Failed to get name for selected monitor display: {}",
                     failure_text(info.error()));
  }
  TESSALY_INFO_TO(kDisplayChoiceLogTarget, "Selected monitor display with name `{}`", text_or_dash(name));
  return Display::monitor(monitor);
}

// Logs the chosen window's title, program path and product name, each failure on its own line.
void log_chosen_window(platform::Connection& connection, XWindow window) {
  std::optional<std::string> title, path, product;
  if (auto read = platform::window_title(connection, window)) {
    title = *read;
  } else {
    TESSALY_ERROR_TO(kDisplayChoiceLogTarget, "Failed to get title for selected window display: {}",
                     failure_text(read.error()));
  }
  if (auto read = platform::window_exe_path(connection, window)) {
    path = read->string();
    if (auto name = platform::exe_product_name(*read)) {
      product = *name;
    } else {
      TESSALY_ERROR_TO(kDisplayChoiceLogTarget,
                       "Failed to get product name for exe with path `{}` from selected window display: {}", *path,
                       failure_text(name.error()));
    }
  } else {
    TESSALY_ERROR_TO(kDisplayChoiceLogTarget, "Failed to get path for exe from selected window display: {}",
                     failure_text(read.error()));
  }
  TESSALY_INFO_TO(kDisplayChoiceLogTarget,
                  "Selected window display with title `{}` from exe with path `{}` and product name `{}`",
                  text_or_dash(title), text_or_dash(path), text_or_dash(product));
}

// The point is in GDK logical pixels; the search looks through the selector windows.
Result<Choice> choose_window(const shell::AppHandle& app, platform::Connection& connection, std::int32_t x,
                             std::int32_t y, const std::vector<xcb_window_t>& selectors) {
  const double scale = gdk_window_scale(app);
  auto search = TESSALY_TRY(platform::window_at_point(connection, scaled(x, scale), scaled(y, scale), selectors));
  for (const auto& failure : search.desktop_query_failures) {
    TESSALY_ERROR_TO(kDisplayChoiceLogTarget,
                     "Failed to determine if window {:#x} is on the current virtual desktop: {}. Proceeding as if "
                     "it was",
                     failure.window.id, failure_text(failure.error));
  }
  const auto& found = search.window;
  if (!found) {
    TESSALY_WARN_TO(kDisplayChoiceLogTarget, "No display of kind `{}` found at point `{}x{}`",
                    display_kind_text(DisplayKind::Window), x, y);
    return NothingChosen{};
  }
  log_chosen_window(connection, *found);
  if (window_needs_elevation(connection, *found)) {
    TESSALY_INFO_TO(
        kDisplayChoiceLogTarget,
        "There were either errors checking if the process of the window of the display or if our own process is "
        "elevated, or the process of the window of the dipslay is more elevated than ours. Restarting program as "
        "elevated");
    return ElevationNeeded{};
  }
  return Display::window(*found);
}

// Ends the pending creation (closing its selectors) and finds what lies under the point; a click where no
// window lies leaves the creation pending and its selectors open, to be clicked again or cancelled.
Result<Choice> choose(const shell::AppHandle& app, InstancesStateSyncGuard& guard, std::int32_t x, std::int32_t y) {
  auto creation = std::exchange(guard->instance_creation, std::nullopt);
  if (!creation) return std::unexpected(Error::whatever("An instance creation must exist"));
  if (guard->instance) return std::unexpected(Error::whatever("An instance must not exist"));
  std::optional<Error> failure;
  const auto selectors = find_selectors(app, *creation, failure);
  const auto kind = creation->display_kind;
  if (failure || kind == DisplayKind::Monitor) TESSALY_TRY(close_selectors(selectors, std::move(failure)));
  TESSALY_INFO_TO(kDisplayChoiceLogTarget, "Selecting display of kind `{}` at point `{}x{}`", display_kind_text(kind),
                  x, y);
  if (kind == DisplayKind::Monitor) {
    auto connection = TESSALY_TRY(platform::Connection::open());
    return choose_monitor(connection, x, y);
  }
  auto choice = [&]() -> Result<Choice> {
    auto connection = TESSALY_TRY(platform::Connection::open());
    return choose_window(app, connection, x, y, selectors.ids);
  }();
  if (choice && std::holds_alternative<NothingChosen>(*choice)) {
    guard->instance_creation = std::move(creation);
    return choice;
  }
  if (auto closed = close_selectors(selectors, std::nullopt); !closed && choice)
    return std::unexpected(std::move(closed).error());
  return choice;
}

}  // namespace

bool select_display_at_point(const shell::AppHandle& app, std::int32_t x, std::int32_t y) {
  TESSALY_SPAN("select_display_at_point_for_instance_creation_command");
  TESSALY_INFO_TO(kDisplayChoiceLogTarget, "Received command to select display at point `{}x{}` for instance creation",
                  x, y);
  bool goes_on = false;
  auto done = [&]() -> Result<void> {
    auto state = TESSALY_TRY(app_state(app));
    auto locked = state->record->lock();
    std::optional<InstancesStateSyncGuard> guard(std::in_place, app, locked->instances_state);
    const auto choice = TESSALY_TRY(choose(app, *guard, x, y));
    return std::visit(
        core::Overloaded{[&](NothingChosen) -> Result<void> {
                           goes_on = true;
                           return {};
                         },
                         [&](ElevationNeeded) -> Result<void> {
                           state->services->runtime->spawn_blocking([app] { new_elevation_prompt_task(app); });
                           return {};
                         },
                         [&](const Display& display) -> Result<void> {
                           const auto& services = *state->services;
                           (*guard)->instance = TESSALY_TRY(services.create_instance(
                               app, locked->persistent_state, shell::ui_text_scale_factor(app), display));
                           guard.reset();
                           services.start_ml_model_bytes_download(*locked, app);
                           return {};
                         }},
        choice);
  }();
  if (!done) TESSALY_ERROR_TO(kDisplayChoiceLogTarget, "{}", render_error_report(done.error()));
  return !goes_on;
}

}  // namespace tessaly::app
