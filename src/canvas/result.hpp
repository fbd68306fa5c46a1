#pragma once

#include <expected>

#include "core/error.hpp"

namespace tessaly::canvas {

// The drawing layer fails with a general error: a message to which callers add their context. Not
// `tessaly::Result`: a failed draw is a cause that the caller's `Error` carries (`Error::custom`), with the
// caller's kind and the stack taken where it is built, not one stack per failed draw in a painter's loop.
template <class T>
using GeneralResult = std::expected<T, GeneralError>;

}  // namespace tessaly::canvas
