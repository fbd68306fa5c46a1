#pragma once

// A temporary folder for a test (the shared one), and reading a file whole.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/temp_dir.hpp"

namespace tessaly::app::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using tessaly::testing::TempDir;

}  // namespace tessaly::app::testing
