#pragma once

#include "app/services.hpp"

namespace tessaly::app {

// The program's entry: the command line, the listings, the start-up command and the application. Returns
// the exit code: 0, 1, 2, or 101 after a panic on the main path. The application runs with `services`.
int program_main(int argc, char** argv, AppServices services);

}  // namespace tessaly::app
