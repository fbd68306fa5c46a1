/*
 * Finds the user's base folders and the program's own folders, and creates directories private to
 * the user. known_folder tries an XDG setting first and falls back to a path under HOME; for
 * pictures the setting comes from user-dirs.dirs in the config folder. The program's folders start
 * from the /proc/self/exe link and depend on whether the installed data folder exists. Nothing is
 * cached, so each call sees the environment and the disk as they are then.
 */
#include "core/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tessaly::core {
namespace {

// XDG variables count only when they hold an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value starts with its terminating zero, so it counts as unset, like a relative path.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> home() {
  if (auto h = absolute_env("HOME")) return *h;
  return std::unexpected(Error::windows(PlatformError(0, "the home folder is unknown: HOME is not an absolute path")));
}

// XDG_PICTURES_DIR="$HOME/Pictures" in user-dirs.dirs; only "$HOME/…" and absolute values are valid there.
std::optional<std::filesystem::path> user_dirs_pictures(const std::filesystem::path& config,
                                                        const std::filesystem::path& home_dir) {
  // If the file is missing the stream is in a failed state, the loop does not run and the caller
  // falls back to its default.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // The size check keeps a lone quote from matching as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      if (rest.empty() || rest == "/") return std::nullopt;  // "$HOME/" means the folder is disabled
      // relative_path drops the leading slash, because joining an absolute path would replace
      // home_dir: "$HOME/Pictures" leaves "/Pictures", then "Pictures" under the home folder.
      return home_dir / std::filesystem::path(rest).relative_path();
    }
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::ConfigHome:
      if (auto p = absolute_env("XDG_CONFIG_HOME")) return *p;
      return TESSALY_TRY(home()) / ".config";
    case KnownFolder::DataHome:
      if (auto p = absolute_env("XDG_DATA_HOME")) return *p;
      return TESSALY_TRY(home()) / ".local" / "share";
    case KnownFolder::Pictures: {
      const auto home_dir = TESSALY_TRY(home());
      // Goes through the ConfigHome case, so XDG_CONFIG_HOME also decides where user-dirs.dirs is
      // looked for.
      const auto config = TESSALY_TRY(known_folder(KnownFolder::ConfigHome));
      if (auto p = user_dirs_pictures(config, home_dir)) return *p;
      return home_dir / "Pictures";
    }
  }
  return std::unexpected(Error::whatever("unknown folder"));
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::io(ec));
  return path;
}

Result<std::filesystem::path> executable_dir() { return TESSALY_TRY(executable_path()).parent_path(); }

// The relative paths from the installed executable's folder, which the build defines.
ProgramFolders installed_program_folders(const std::filesystem::path& executable_dir) {
  // Folds ".." by text alone, without touching the disk: "/opt/t/bin" joined with "../share/x"
  // becomes "/opt/t/share/x".
  return {(executable_dir / TESSALY_INSTALLED_DATA_DIR).lexically_normal(),
          (executable_dir / TESSALY_INSTALLED_HELPER_DIR).lexically_normal()};
}

ProgramFolders program_folders_for(const std::filesystem::path& executable_dir) {
  auto installed = installed_program_folders(executable_dir);
  std::error_code ec;
  // A failed lookup gives false too, so it leads to the executable's folder. Only the data folder
  // is tested; helpers follows its result.
  if (std::filesystem::is_directory(installed.data, ec)) return installed;
  return {executable_dir, executable_dir};
}

Result<ProgramFolders> program_folders() { return program_folders_for(TESSALY_TRY(executable_dir())); }

std::error_code create_private_directories(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    // Grows one part at a time, parents first: "/a/b" gives "/", "/a" and "/a/b". The root is
    // skipped, as is the empty part a trailing slash leaves.
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved now, since the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as an existing folder.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::make_error_code(std::errc::not_a_directory);
    }
    return {err, std::system_category()};
  }
  return {};
}

}  // namespace tessaly::core
