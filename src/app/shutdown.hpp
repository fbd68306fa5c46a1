#pragma once

// The run events: an exit request passes with one log line; the exit runs the ordered shutdown.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

struct ShutdownOptions {
  // Both waits' deadline comes from one reading of this clock.
  const core::Clock* clock = &core::real_clock();
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // Starts the elevated successor from an argument vector, without waiting for it. Never empty.
  std::function<void(const std::vector<std::string>&)> launch;
};

// Stops the instance and the local API server, cancels the model downloads, waits for both tasks at
// once (each outcome logged), releases the application state, restarts elevated when that was asked for.
// Runs on the main thread, blocking it for at most about `timeout`.
void ordered_shutdown(const shell::AppHandle& app, const ShutdownOptions& options);

// "pkexec env DISPLAY=… XAUTHORITY=… <exe>": root gets the user's display, and its own folders.
std::vector<std::string> elevated_restart_argv(const std::string& executable);

// Starts `argv` as a detached process with our environment. A program that cannot be started is logged
// as an error; what the started one does (a declined elevation, say) is not seen.
void spawn_detached(const std::vector<std::string>& argv);

}  // namespace tessaly::app
