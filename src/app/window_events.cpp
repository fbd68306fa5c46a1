/*
 * Turns events of the two windows, the text scale and the tray icon into changes of windows,
 * stored coordinates and the running instance. Windows are looked up by label at each event rather
 * than kept, so a handler that finds its window gone leaves that step out. Stored coordinates and
 * the instance are reached through the application state, under its lock. Errors inside the
 * handlers end in the log, since no caller could take them; only the creation of the tray icon
 * returns its own.
 */
#include "app/window_events.hpp"

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/apply_startup_command.hpp"
#include "app/main_window.hpp"
#include "app/services.hpp"
#include "app/startup_command.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "shell/text_scale.hpp"
#include "state/state_file.hpp"

namespace tessaly::app {
namespace {

// Tells `save_coordinates` what its two numbers are: width and height, or x and y.
enum class Saved : std::uint8_t { Size, Position };

// The numbers come as 64-bit integers so that one signature carries both sizes and positions,
// which may be negative, such as x = -1920 on a monitor left of the main one.
void save_coordinates(const shell::AppHandle& app, Saved what, std::int64_t a, std::int64_t b) {
  auto window = app.get_window("main");
  if (!window) return;
  bool skip = false;
  // A query that fails is logged and leaves `skip` false, so the coordinates are then saved as if
  // the window were shown.
  if (auto minimized = window->is_minimized(); !minimized) {
    TESSALY_ERROR("Failed to get whether window is minimized: {}", minimized.error().display_text());
  } else if (auto visible = window->is_visible(); !visible) {
    TESSALY_ERROR("Failed to get whether window is visible: {}", visible.error().display_text());
  } else {
    skip = *minimized || !*visible;
  }
  // Returning here keeps the last coordinates of the shown window in the state, rather than those
  // reported while it is minimized or hidden.
  if (skip) {
    if (what == Saved::Size)
      TESSALY_INFO(
          "Window is minimized or not visible. Skipping resizing window to its correct size and saving its size");
    else
      TESSALY_INFO("Window is minimized or not visible. Skipping saving its position");
    return;
  }
  // Without an application state there is no record to write to, and the event is dropped.
  auto state = app_state(app).value_or(nullptr);
  if (!state) return;
  // Held until the file is written, so that no other holder of the lock can change the state
  // between the update and its save.
  auto locked = state->record->lock();
  auto& coords = locked->persistent_state.main_window_coords;
  if (what == Saved::Size) {
    coords.width = static_cast<std::uint32_t>(a);
    coords.height = static_cast<std::uint32_t>(b);
  } else {
    coords.x = static_cast<std::int32_t>(a);
    coords.y = static_cast<std::int32_t>(b);
  }
  // A failed save is only logged; the record in memory keeps the new coordinates.
  if (auto saved = state::save_persistent_state(locked->persistent_state); !saved)
    TESSALY_ERROR("{}", render_error_report(saved.error()));
}

}  // namespace

// The handler holds its own copy of the application handle, since it runs long after this call. A
// change of the scale factor is only logged here, and other events pass without effect.
shell::WindowEventHandler main_window_event_handler(shell::AppHandle app) {
  return [app = std::move(app)](const shell::Window&, const shell::WindowEvent& event) {
    TESSALY_SPAN("main_window_event_handler", {{"window_label", "main"}});
    if (const auto* resized = std::get_if<shell::window_event::Resized>(&event)) {
      TESSALY_INFO("Window resized to `{}x{}` physical size", resized->size.width, resized->size.height);
      save_coordinates(app, Saved::Size, resized->size.width, resized->size.height);
    } else if (const auto* moved = std::get_if<shell::window_event::Moved>(&event)) {
      TESSALY_INFO("Window moved to `{}x{}` physical position", moved->position.x, moved->position.y);
      save_coordinates(app, Saved::Position, moved->position.x, moved->position.y);
    } else if (const auto* scale = std::get_if<shell::window_event::ScaleFactorChanged>(&event)) {
      TESSALY_INFO("Scale factor changed to `{}`", scale->scale_factor);
    } else if (std::holds_alternative<shell::window_event::Destroyed>(event)) {
      TESSALY_INFO("Window destroyed; exiting app");
      app.exit(0);
    }
  };
}

// Answers a resize of the prompt by setting its fixed size again, and hands input back to the main
// window once the prompt is destroyed.
shell::WindowEventHandler elevation_prompt_window_event_handler(shell::AppHandle app) {
  return [app = std::move(app)](const shell::Window&, const shell::WindowEvent& event) {
    TESSALY_SPAN("elevation_prompt_window_event_handler", {{"window_label", "elevation_prompt"}});
    if (const auto* resized = std::get_if<shell::window_event::Resized>(&event)) {
      TESSALY_INFO("Window resized to `{}x{}` physical size", resized->size.width, resized->size.height);
      auto prompt = app.get_window("elevation_prompt");
      if (!prompt) return;
      const double f = shell::ui_text_scale_factor(app);
      // The size is logical, so only the text scale enters here, not the display's scale factor.
      // With a text scale of 1.5 it is 675 by 333.
      const shell::LogicalSize size{450 * f, 222 * f};
      TESSALY_INFO("Resizing window to its correct `{:.1f}x{:.1f}` logical size", size.width, size.height);
      if (auto set = prompt->set_size(size); !set)
        TESSALY_ERROR("{}", render_error_report(framework_error(set.error())));
    } else if (const auto* scale = std::get_if<shell::window_event::ScaleFactorChanged>(&event)) {
      TESSALY_INFO("Scale factor changed to `{}`", scale->scale_factor);
    } else if (std::holds_alternative<shell::window_event::Destroyed>(event)) {
      TESSALY_INFO("Elevation prompt window destroyed");
      // The main window may already be gone when the prompt closes, and then there is nothing to
      // enable.
      if (auto main = app.get_window("main")) {
        if (auto enabled = main->set_enabled(true); !enabled)
          TESSALY_ERROR("{}", render_error_report(framework_error(enabled.error())));
      }
    }
  };
}

// Works in the order main window, prompt, instance. An error from either window is logged and ends
// the call, so the steps after it do not run.
void text_scale_factor_changed(const shell::AppHandle& app, double f) {
  TESSALY_SPAN("windows_ui_settings_text_scale_factor_changed_handler");
  TESSALY_INFO("UI text scale factor changed to `{}`", f);
  // The main window keeps the size it has unless that is below the page's least size at the new scale.
  if (auto main = app.get_window("main")) {
    if (auto set = main->set_min_size(main_window_min_size(f)); !set) {
      TESSALY_ERROR("{}", render_error_report(framework_error(set.error())));
      return;
    }
  }
  if (auto prompt = app.get_window("elevation_prompt")) {
    if (auto set = prompt->set_size({450 * f, 222 * f}); !set) {
      TESSALY_ERROR("{}", render_error_report(framework_error(set.error())));
      return;
    }
  }
  // A change while the set-up still runs finds no state yet; the instance is created with the new factor.
  auto state = app_state(app).value_or(nullptr);
  if (!state) return;
  // The lock covers both the look at `instance` and the send, so the instance cannot be replaced
  // between them by another holder. The result of the send is dropped on purpose.
  auto locked = state->record->lock();
  if (auto& instance = locked->instances_state.instance)
    (void)display_process::send_display_process_message(instance->sender,
                                                        display_process::message::SetTextScaleFactor{f});
}

// Any failure returns before `keep_tray`, so the application never holds an icon that was only
// partly set up.
Result<void> create_tray_icon(const shell::AppHandle& app, const AppServices& services) {
  TESSALY_INFO("Creating tray icon");
  auto icon = app.default_window_icon();
  if (!icon) return std::unexpected(Error::whatever("The default window icon must be set"));
  shell::TrayOptions options;
  options.id = "tessaly";
  options.icon_png = *icon;
  options.menu = {shell::TrayMenuItem{"toggle_show", "Hide"}, shell::TraySeparator{},
                  shell::TrayMenuItem{"exit", "Exit"}};
  // Captures the handle by value, because the icon's events arrive after this function has
  // returned.
  options.on_event = [app](const shell::TrayEvent& event) { tray_event_handler(app, event); };
  const auto fallback = core::known_folder(core::KnownFolder::DataHome);
  // The folder is the product's own under the data home, or an empty path when the data home is
  // not known.
  auto made = services.create_tray(app, std::move(options),
                                   fallback ? *fallback / core::kProductFolder : std::filesystem::path());
  if (!made) return std::unexpected(framework_error(std::move(made).error()));
  auto backend = std::move(*made);
  // Hidden before the application takes the icon over; after the move into `keep_tray` this
  // pointer can no longer be used.
  if (const auto& command = services.startup_command; command && command->background) {
    if (auto hidden = backend->set_visible(false); !hidden)
      return std::unexpected(framework_error(std::move(hidden).error()));
  }
  app.keep_tray(std::move(backend));
  return {};
}

void tray_event_handler(const shell::AppHandle& app, const shell::TrayEvent& event) {
  if (const auto* click = std::get_if<shell::tray_event::Click>(&event)) {
    // A click reports press and release separately. Acting on the press alone raises the window
    // once per click.
    if (click->button != shell::MouseButton::Left || click->state != shell::ButtonState::Down) return;
    TESSALY_INFO("Tray icon left clicked; unminimizing, showing, and focusing main window");
    auto window = app.get_window("main");
    if (!window) return;
    if (auto raised = raise_main_window(*window); !raised)
      TESSALY_ERROR("{}", render_error_report(framework_error(raised.error())));
    return;
  }
  // Whatever is not a click is taken for a menu item here, and `std::get` throws on any other
  // alternative, so a new kind of tray event needs its own branch above.
  const auto& item = std::get<shell::tray_event::MenuItemClicked>(event);
  TESSALY_SPAN("tray_icon_menu_event_handler");
  if (item.id == "toggle_show") {
    TESSALY_INFO("Tray icon menu item `toggle_show` clicked");
    auto window = app.get_window("main");
    if (!window) return;
    // The lambda gives TESSALY_TRY a function to return from: an error of the visibility query
    // lands in `toggled` and is logged together with those of hiding and raising.
    auto toggled = [&]() -> Result<void> {
      if (TESSALY_TRY(window->is_visible())) return window->hide();
      return raise_main_window(*window);
    }();
    if (!toggled) TESSALY_ERROR("{}", render_error_report(framework_error(toggled.error())));
  } else if (item.id == "exit") {
    TESSALY_INFO("Tray icon menu item `exit` clicked");
    app.exit(0);
  }
}

}  // namespace tessaly::app
