#pragma once

// Files replaced atomically: the new content goes to a temporary file of its own ("<name>.XXXXXX.tmp") in
// the target's folder, is flushed to the disk, and is then renamed over the target, so an interrupted write
// leaves the previous file whole and two writers never share a temporary file. A target that is a symbolic
// link is written through: the file it finally names is replaced and the link stays. New files are 0600.

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace tessaly::core {

// Replaces `target` with `bytes`: write_temporary_file, then replace_with_temporary.
Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// Writes `bytes` to a new temporary file beside the file `target` names and flushes them to the disk;
// gives that path.
Result<std::filesystem::path> write_temporary_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes);
// Renames the temporary file over the file `target` names and flushes the folder.
Result<void> replace_with_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target);

// `path` with its symbolic links followed to the file they finally name (which need not exist); relative
// links count from their own folder. A chain of more than 40 links is an IO error (ELOOP).
Result<std::filesystem::path> resolve_links(const std::filesystem::path& path);

}  // namespace tessaly::core
