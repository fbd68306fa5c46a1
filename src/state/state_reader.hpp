#pragma once

// Reading the state file "data.bin": one `PersistentState`, in the array form the program writes or the
// map form, with the field path of the value at which a read failed.

#include <cstdint>
#include <expected>
#include <span>

#include "codec/msgpack/reader.hpp"
#include "config/records.hpp"
#include "core/error.hpp"

namespace tessaly::state {

// The outermost reader: takes the reader over the whole file, the outermost link and the read's tracker.
codec::msgpack::DecodeResult<config::PersistentState> read_persistent_state(codec::msgpack::Reader& reader,
                                                                            const codec::msgpack::PathLink& link,
                                                                            codec::msgpack::PathTracker& tracker);

// The whole read of a file's bytes; bytes after the state are not looked at. A failure holds the path and
// the decode error (`to_error()` makes the central MessagePackDecodeAtPath error of it).
std::expected<config::PersistentState, codec::msgpack::PathDecodeError> decode_persistent_state(
    std::span<const std::uint8_t> bytes);
// The same, with the length of the state's value: a file holds the state alone, so a length short of the
// file's tells of bytes after it.
std::expected<codec::msgpack::DecodedPrefix<config::PersistentState>, codec::msgpack::PathDecodeError>
decode_persistent_state_prefix(std::span<const std::uint8_t> bytes);

}  // namespace tessaly::state
