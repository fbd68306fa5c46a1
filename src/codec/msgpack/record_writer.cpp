/*
 * Persistent state goes into a writer the caller supplies, while each font or pack gets a fresh
 * map-form writer whose bytes are returned only once the whole record has been written.
 */
#include "codec/msgpack/record_writer.hpp"

namespace tessaly::codec::msgpack {
namespace {

template <class R>
Result<std::vector<std::uint8_t>> write_file_record(const R& record) {
  Writer writer(RecordForm::Map);
  TESSALY_TRY(write_record(writer, record));
  return std::move(writer).take_bytes();
}

}  // namespace

Error invalid_path_error() {
  return Error::message_pack_encode(GeneralError("path contains invalid UTF-8 characters"));
}

// The form is whatever `writer` was constructed with, so the array form depends on the caller
// passing a `RecordForm::Array` writer.
Result<void> write_persistent_state_msgpack(Writer& writer, const config::PersistentState& state) {
  return write_record(writer, state);
}

Result<std::vector<std::uint8_t>> write_font_msgpack(const config::Font& font) { return write_file_record(font); }

Result<std::vector<std::uint8_t>> write_caption_pack_msgpack(const config::CaptionPack& pack) {
  return write_file_record(pack);
}

Result<std::vector<std::uint8_t>> write_sticker_pack_msgpack(const config::StickerPack& pack) {
  return write_file_record(pack);
}

}  // namespace tessaly::codec::msgpack
