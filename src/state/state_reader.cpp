/*
 * Ties the generic MessagePack decoder to the PersistentState type, so callers need not name
 * templates. The functions add no checks of their own and pass the decoder's result on unchanged.
 */
#include "state/state_reader.hpp"

#include "codec/msgpack/engine.hpp"

namespace tessaly::state {

codec::msgpack::DecodeResult<config::PersistentState> read_persistent_state(codec::msgpack::Reader& reader,
                                                                            const codec::msgpack::PathLink& link,
                                                                            codec::msgpack::PathTracker& tracker) {
  return codec::msgpack::read_value<config::PersistentState>(reader, link, tracker);
}

std::expected<config::PersistentState, codec::msgpack::PathDecodeError> decode_persistent_state(
    std::span<const std::uint8_t> bytes) {
  // Gives the value alone, so a caller cannot tell whether bytes followed it.
  return codec::msgpack::decode_msgpack_with_path<config::PersistentState>(bytes, codec::msgpack::InputKind::File);
}

std::expected<codec::msgpack::DecodedPrefix<config::PersistentState>, codec::msgpack::PathDecodeError>
decode_persistent_state_prefix(std::span<const std::uint8_t> bytes) {
  // Start-up loading uses this form: the file size less the returned length is the number of stray
  // bytes.
  return codec::msgpack::decode_msgpack_prefix_with_path<config::PersistentState>(bytes,
                                                                                  codec::msgpack::InputKind::File);
}

}  // namespace tessaly::state
