#pragma once

// A MessagePack value kept for later: content that arrives before the tag that says how to read it.
//
// Buffering reads the value once to its end under the reading's own path, so that what a direct read
// would refuse before any record rule (an input that ends early, the nesting budget, the marker 0xc1) is
// refused there, with the path down to the fault. The value then stays where it is in the input: its
// nodes are read from those bytes when they are asked for, texts and bin payloads borrowed in place, so a
// buffered message costs no memory beyond its own bytes whatever its shape.
//
// Reading a buffered value runs the record engine (engine.hpp) over its bytes under `kBufferedRules`:
// what the value holds is judged by its buffered kind (a str that is not UTF-8 is a byte array, an integer
// key names a field only in its 8- and 64-bit widths, a bin is never a record or a list, a value of
// another kind is an invalid type, surplus elements are an invalid length) and no field path is kept.

#include <cstdint>
#include <span>

#include "codec/msgpack/reader.hpp"

namespace tessaly::codec::msgpack {

struct BufferedValue {
  std::span<const std::uint8_t> encoded;  // exactly one whole value, borrowed from the input
  InputKind input_kind = InputKind::Message;
  std::uint16_t depth = kDepthBudget;  // the nesting budget left where the value began

  // The value as a reader that takes none of it describes it.
  Found found() const;
};

// Reads one whole value and keeps it. A failure records its path (under `link`) in `tracker`.
DecodeResult<BufferedValue> buffer_value(Reader& reader, const PathLink& link, PathTracker& tracker);

// Reads a buffered value as T under the buffered rules; defined with the engine (engine.hpp).
template <class T>
DecodeResult<T> from_content(BufferedValue&& value);

}  // namespace tessaly::codec::msgpack
