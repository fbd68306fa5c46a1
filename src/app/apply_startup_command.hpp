#pragma once

// Applying a start-up command (the first start's, or one a second start forwards), and the callback
// that receives a second start's command line.

#include "app/startup_command.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

// `--exit` asks for the exit; a display starts an instance there unless one runs or is being chosen.
Result<void> apply_startup_command(const shell::AppHandle& app, const StartupCommand& command);

// The running copy's handler of a second start: raises the main window, or applies the forwarded
// options. Never fails and never exits; a command it cannot carry out is logged, answered to the second
// start (printed on its standard error, exit code 1) and shown on the desktop while the main window is
// hidden (through `runtime`).
shell::SecondStartAnswer single_instance_callback(core::Runtime& runtime, const shell::AppHandle& app,
                                                  shell::SecondStart start);

// A desktop notification with `text` when `on_the_desktop`, sent from a thread of `runtime`'s blocking
// pool; a failure to show it is a WARN line.
void tell_unapplied_startup_command(core::Runtime& runtime, const std::string& text, bool on_the_desktop);

// Whether the main window exists and shows.
bool main_window_shows(const shell::AppHandle& app);

// Unminimizes, shows, focuses and raises the main window; the first failure ends the sequence.
Result<void> raise_main_window(const shell::Window& window);

}  // namespace tessaly::app
