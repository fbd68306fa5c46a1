#pragma once

// Files replaced atomically: the new content goes to a temporary file of its own ("<name>.XXXXXX.tmp") in
// the target's folder, is flushed to the disk, and is then renamed over the target, so an interrupted write
// leaves the previous file whole and two writers never share a temporary file. A target that is a symbolic
// link is written through: the file it finally names is replaced and the link stays. New files are 0600.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tessaly::core {

// Replaces `target` with `bytes`: write_temporary_file, then replace_with_temporary.
Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// Writes `bytes` to a new temporary file beside the file `target` names and flushes them to the disk;
// gives that path.
Result<std::filesystem::path> write_temporary_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes);
// Renames the temporary file over the file `target` names and flushes the folder. The folder is opened
// first: when it cannot be, nothing is replaced and the temporary file is removed. A failure to flush it
// after the rename is reported too (the new content is in place, but may not survive a power loss).
Result<void> replace_with_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Whether `name` is one that write_temporary_file gives its files ("<name>.XXXXXX.tmp").
bool is_interrupted_write_name(std::string_view name);
// Removes the temporary files that writes interrupted before their rename (a kill, a power loss) left
// in `folder`: regular files named as write_temporary_file names them; links, folders and other names
// stay. Gives the names removed; a missing folder holds none. Only for a folder no running write uses:
// it would take a write in progress its file.
Result<std::vector<std::string>> remove_interrupted_writes(const std::filesystem::path& folder);

// `path` with its symbolic links followed to the file they finally name (which need not exist); relative
// links count from their own folder. A chain of more than 40 links is an IO error (ELOOP).
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

}  // namespace tessaly::core
