#pragma once

// A temporary folder for a test (the shared one), and reading a file whole.

#include <filesystem>

#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"

namespace tessaly::app::testing {

namespace fs = std::filesystem;

using tessaly::testing::read_bytes;
using tessaly::testing::read_text;
using tessaly::testing::TempDir;

}  // namespace tessaly::app::testing
