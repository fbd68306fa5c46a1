#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace tessaly::core {

inline constexpr std::string_view kProductFolder = "Tessaly";

enum class KnownFolder : std::uint8_t {
  RoamingAppData,  // $XDG_CONFIG_HOME, else ~/.config
  LocalAppData,    // $XDG_DATA_HOME, else ~/.local/share
  Pictures,        // XDG_PICTURES_DIR of user-dirs.dirs, else ~/Pictures
};

// The base folder itself (not the product's folder inside it). Fails with the platform variant when
// neither the XDG variable nor HOME gives an absolute path.
Result<std::filesystem::path> known_folder(KnownFolder folder);

// The running executable and its folder, from /proc/self/exe.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();

}  // namespace tessaly::core
