#include "app/logs_folder.hpp"

#include "core/folders.hpp"

namespace tessaly::app {

Result<std::filesystem::path> logs_dir() {
  auto roaming = TESSALY_TRY(core::known_folder(core::KnownFolder::RoamingAppData));
  return roaming / core::kProductFolder / "logs";
}

}  // namespace tessaly::app
