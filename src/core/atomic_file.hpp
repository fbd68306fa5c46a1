#pragma once

// Files replaced atomically: the new content goes to "<target>.tmp" in the same folder, is flushed to the
// disk, and is then renamed over the target, so an interrupted write leaves the previous file whole.

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace tessaly::core {

// Replaces `target` with `bytes`: write_temporary_file, then replace_with_temporary.
Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
// Writes `bytes` to `target` with ".tmp" appended and flushes them to the disk; gives that path.
Result<std::filesystem::path> write_temporary_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes);
// Renames the temporary file over `target` and flushes the folder.
Result<void> replace_with_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target);

}  // namespace tessaly::core
