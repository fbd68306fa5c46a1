#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace tessaly::core {

inline constexpr std::string_view kProductFolder = "Tessaly";

enum class KnownFolder : std::uint8_t {
  ConfigHome,  // $XDG_CONFIG_HOME, else ~/.config
  DataHome,    // $XDG_DATA_HOME, else ~/.local/share
  Pictures,    // XDG_PICTURES_DIR of user-dirs.dirs, else ~/Pictures
};

// The base folder itself (not the product's folder inside it). Fails with the platform variant when
// neither the XDG variable nor HOME gives an absolute path.
Result<std::filesystem::path> known_folder(KnownFolder folder);

// The running executable and its folder, from /proc/self/exe.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();

// Where the program's own files are. In the build they lie beside the executable; installed, the executable
// is `<prefix>/bin/tessaly` and they lie in the folders the build installs them to, found relative to it so
// that an installed tree can be moved.
struct ProgramFolders {
  std::filesystem::path data;     // holds "assets/": the built-in font files, the built-in models' place
  std::filesystem::path helpers;  // the crash monitor and the crash report helper library

  bool operator==(const ProgramFolders&) const = default;
};

// The installed layout around an executable in `executable_dir`.
ProgramFolders installed_program_folders(const std::filesystem::path& executable_dir);
// The installed layout when its data folder is there, else the executable's own folder for both.
ProgramFolders program_folders_for(const std::filesystem::path& executable_dir);
// The same for the running executable.
Result<ProgramFolders> program_folders();

// Creates `folder` and its missing parents, each created one with mode 0700 (what the program keeps says
// what a person censors); folders that exist keep their mode. Empty when the folder exists afterwards.
std::error_code create_private_directories(const std::filesystem::path& folder);

// Mode of the program's own new files.
inline constexpr unsigned kPrivateFileMode = 0600;

}  // namespace tessaly::core
