#pragma once

#include <cstdint>
#include <vector>

namespace tessaly {

// Return addresses of the stack, innermost first, as offsets from the executable's load address.
// Symbols are resolved later against the build's debug information, never at run time.
struct RawBacktrace {
  std::vector<std::uint64_t> offsets;
  friend bool operator==(const RawBacktrace&, const RawBacktrace&) = default;
};

// Starts at the frame of the capture itself.
RawBacktrace capture_raw_backtrace();

// Load address of the running executable (not of a shared library), found once.
std::uintptr_t executable_load_address();

}  // namespace tessaly
