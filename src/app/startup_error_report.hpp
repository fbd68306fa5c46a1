#pragma once

#include <string>

#include "core/error.hpp"

namespace tessaly::app {

// "Tessaly has encountered an unhandled error during startup:\n…" in a box titled
// "Tessaly - Error Report" that names the logs folder; returns once it is closed.
void show_startup_error_report(const Error& error);
void show_startup_panic_report(const std::string& message);

}  // namespace tessaly::app
