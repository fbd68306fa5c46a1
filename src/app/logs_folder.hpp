#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace tessaly::app {

// "<config home>/Tessaly/logs": where the log roller writes and what the error report names.
Result<std::filesystem::path> logs_dir();

}  // namespace tessaly::app
