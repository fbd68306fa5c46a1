#pragma once

// Applying a start-up command (the first start's, or one a second start forwards), and the callback
// that receives a second start's command line.

#include "app/startup_command.hpp"
#include "core/error.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

// `--exit` asks for the exit; a display starts an instance there unless one runs or is being chosen.
Result<void> apply_startup_command(const shell::AppHandle& app, const StartupCommand& command);

// The running copy's handler of a second start: raises the main window, or applies the forwarded
// options. Never fails, never prints, never exits.
void single_instance_callback(const shell::AppHandle& app, shell::SecondStart start);

// Unminimizes, shows, focuses and raises the main window; the first failure ends the sequence.
Result<void> raise_main_window(const shell::Window& window);

}  // namespace tessaly::app
