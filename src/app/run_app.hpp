#pragma once

namespace tessaly::app {

// Runs the application: 0 when it ended normally, 1 after a start-up failure, 101 after a panic.
int run_app_exit_code();

}  // namespace tessaly::app
