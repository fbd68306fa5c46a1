#pragma once

#include <cstdint>
#include <span>

namespace tessaly::canvas::detail {

// Noto Sans Regular, embedded at build time from the system's font package.
std::span<const std::uint8_t> noto_sans_regular_bytes();

}  // namespace tessaly::canvas::detail
