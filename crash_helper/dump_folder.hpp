#pragma once

// Where crash dumps go and how many stay: the helper library's file work, apart from the dump itself.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::crash_helper {

// The user's local data folder: $XDG_DATA_HOME when it is absolute, else $HOME/.local/share when HOME is
// absolute; nothing when neither is. (The same rule as core's known folders; the library links no project
// library, so it keeps its own few lines.)
std::optional<std::filesystem::path> local_data_folder();

// <local data>/Tessaly/CrashDumps.
std::optional<std::filesystem::path> dump_folder();

// "tessaly.exe.<pid>.dmp".
std::string dump_file_name(pid_t pid);

// Creates `folder` and its missing parents, each with mode 0700; failures are left for later steps to meet.
void create_folder(const std::filesystem::path& folder);

// Whether a listing name is a dump's: the text after the last '.' is exactly "dmp" and something stands
// before that dot.
bool is_dump_name(std::string_view name);

// Keeps the dump named `kept` and the newest other dump of `folder` (by modification time, listing order
// among equal times), deleting the other dumps. Folders and symbolic links are neither dumps nor deleted.
// Best effort: an entry that cannot be read or deleted is skipped.
void trim_dump_folder(const std::filesystem::path& folder, std::string_view kept);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD, as the message shows paths.
std::string valid_utf8(std::string_view text);

}  // namespace tessaly::crash_helper
