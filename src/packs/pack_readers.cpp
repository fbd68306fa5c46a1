/*
 * Turns the bytes of a pack or font file into a configuration record. The load functions read the
 * file under the size limit and pass its bytes to the matching read function, so an IO error ends
 * the load before decoding starts. Decoding goes through one shared helper, except for the direct
 * font read, which builds its error differently.
 */
#include "packs/pack_readers.hpp"

#include <utility>

#include "codec/msgpack/engine.hpp"
#include "core/file_descriptor.hpp"

namespace tessaly::packs {
namespace {

using codec::msgpack::InputKind;

// The decoder has its own error type, which is converted here so that callers get the common
// Error. `kind` is passed on to the decoder.
template <class T>
Result<T> decode_tracked(std::span<const std::uint8_t> bytes, InputKind kind) {
  auto value = codec::msgpack::decode_msgpack_with_path<T>(bytes, kind);
  if (!value) return std::unexpected(value.error().to_error());
  return std::move(*value);
}

}  // namespace

Result<config::Font> read_font(std::span<const std::uint8_t> bytes) {
  return decode_tracked<config::Font>(bytes, InputKind::File);
}

// Decodes just as read_font does, but on failure takes only the inner error's text and leaves the
// tracked path out.
Result<config::Font> read_font_direct(std::span<const std::uint8_t> bytes) {
  auto font = codec::msgpack::decode_msgpack_with_path<config::Font>(bytes, InputKind::File);
  if (!font) return std::unexpected(Error::message_pack_decode(GeneralError(font.error().error.text())));
  return std::move(*font);
}

Result<config::CaptionPack> read_caption_pack(std::span<const std::uint8_t> bytes) {
  return decode_tracked<config::CaptionPack>(bytes, InputKind::File);
}

// Sticker packs tell every truncation as the local API messages do.
Result<config::StickerPack> read_sticker_pack(std::span<const std::uint8_t> bytes) {
  return decode_tracked<config::StickerPack>(bytes, InputKind::Message);
}

// The limit is 256 shifted left by 20 bits, or 268435456 bytes.
Result<std::vector<std::uint8_t>> read_pack_file(const std::filesystem::path& path) {
  return core::read_regular_file(path, kMaxPackFileSize);
}

Result<config::Font> load_font_file(const std::filesystem::path& path) {
  return read_font(TESSALY_TRY(read_pack_file(path)));
}
Result<config::Font> load_font_file_direct(const std::filesystem::path& path) {
  return read_font_direct(TESSALY_TRY(read_pack_file(path)));
}
Result<config::CaptionPack> load_caption_pack_file(const std::filesystem::path& path) {
  return read_caption_pack(TESSALY_TRY(read_pack_file(path)));
}
Result<config::StickerPack> load_sticker_pack_file(const std::filesystem::path& path) {
  return read_sticker_pack(TESSALY_TRY(read_pack_file(path)));
}

}  // namespace tessaly::packs
