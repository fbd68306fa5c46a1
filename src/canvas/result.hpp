#pragma once

#include <expected>

#include "core/error.hpp"

namespace tessaly::canvas {

// The drawing layer fails with a general error: a message to which callers add their context.
template <class T>
using GeneralResult = std::expected<T, GeneralError>;

}  // namespace tessaly::canvas
