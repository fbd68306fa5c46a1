/*
 * Decodes one MessagePack payload into the message variant, converting a decode fault to the
 * general error type.
 */
#include "api/incoming_message.hpp"

#include "codec/msgpack/engine.hpp"

namespace tessaly::api {

Result<IncomingMessage> read_incoming_message(std::span<const std::uint8_t> bytes) {
  auto message = codec::msgpack::decode_msgpack_with_path<IncomingMessage>(bytes, codec::msgpack::InputKind::Message);
  if (!message) return std::unexpected(message.error().to_error());
  // `*message` is an lvalue: without the move, the whole decoded payload would be copied.
  return std::move(*message);
}

}  // namespace tessaly::api
