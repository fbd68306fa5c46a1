#pragma once

// Handlers of the main window, of the elevation prompt and of text-size changes, and the tray icon.

#include <memory>

#include "app/services.hpp"
#include "core/error.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace tessaly::app {

// Saves the main window's position and size as it moves (when shown and not minimized); its
// destruction ends the application with exit code 0.
shell::WindowEventHandler main_window_event_handler(shell::AppHandle app);
// Holds the prompt at 450 × 222 × f and enables the main window again when the prompt goes.
shell::WindowEventHandler elevation_prompt_window_event_handler(shell::AppHandle app);
// Main thread: the new text scale factor resizes the windows and reaches the instance.
void text_scale_factor_changed(const shell::AppHandle& app, double factor);

// "Creating tray icon": the menu "Hide" / separator / "Exit" over the default window icon; invisible
// (passive) in a background start. The framework keeps it until the exit takes it.
Result<void> create_tray_icon(const shell::AppHandle& app, const AppServices& services);
// What the icon and its menu do; the tray backend calls it on the main thread.
void tray_event_handler(const shell::AppHandle& app, const shell::TrayEvent& event);

}  // namespace tessaly::app
