/*
 * Builds the path of the logs folder, passing on the error when the config home cannot be found.
 */
#include "app/logs_folder.hpp"

#include "core/folders.hpp"

namespace tessaly::app {

Result<std::filesystem::path> logs_dir() {
  auto config_home = TESSALY_TRY(core::known_folder(core::KnownFolder::ConfigHome));
  return config_home / core::kProductFolder / "logs";
}

}  // namespace tessaly::app
