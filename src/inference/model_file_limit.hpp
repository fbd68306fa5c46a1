#pragma once

#include <cstdint>

namespace tessaly::inference {

// Model files come from the user; only regular files below ONNX's own 2 GiB limit are read.
inline constexpr std::uint64_t kMaxMlModelBytes = std::uint64_t{2} << 30;

}  // namespace tessaly::inference
