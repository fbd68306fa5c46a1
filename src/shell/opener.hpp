#pragma once

// Opening URLs and folders with the desktop's handler, and the page's file reading. Both take input
// from the page, so both refuse anything outside narrow rules.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tessaly::shell {

inline constexpr std::uint64_t kReadFileMaxBytes = 256ull * 1024 * 1024;

// Admits http, https, mailto and tel URLs, and file URLs of folders at or below `openable_folders`.
// Every other scheme is refused, naming it.
Result<void> check_url_to_open(std::string_view url, std::span<const std::filesystem::path> openable_folders);

// Checks the URL, then runs `xdg-open <url>` (found on PATH) with an argument vector, never a shell,
// and leaves reaping it to GLib.
Result<void> open_url(std::string_view url, std::span<const std::filesystem::path> openable_folders);

// A regular file of at most kReadFileMaxBytes whose canonical path lies below one of `roots` (so `..`
// and symlinks cannot lead out). The path must be absolute. Opened without blocking, so a FIFO never
// hangs the reader.
Result<std::vector<std::uint8_t>> read_page_file(const std::filesystem::path& path,
                                                 std::span<const std::filesystem::path> roots);

}  // namespace tessaly::shell
