#pragma once

#include <string>
#include <vector>

#include "app/services.hpp"
#include "core/error.hpp"

namespace tessaly::app {

// Runs the application with the process's command line (forwarded to the running copy by a second
// start): 0 when it ended normally, 1 after a start-up failure (reported in the start-up error report),
// 101 after a panic on the main path (logged with target "panic" and reported the same way). The stored
// start-up command must be set first. `services` are handed down to every part that uses them.
int run_app_exit_code(std::vector<std::string> argv, AppServices services);

}  // namespace tessaly::app
