// Font, caption pack and sticker pack readers: whatever the bytes, a read either fails with an error or
// gives a record that the pack writers write and the readers read back equal; the direct font reader
// accepts exactly what the path-tracking one accepts.
#include <span>

#include "codec/msgpack/record_writer.hpp"
#include "fuzz_entry.hpp"
#include "packs/pack_readers.hpp"

using namespace tessaly;

namespace {

template <class T, class Write, class Read>
void check_round_trip(const Result<T>& value, Write write, Read read) {
  if (!value) return;
  const auto bytes = write(*value);
  TESSALY_FUZZ_CHECK(bytes.has_value());
  const auto again = read(std::span<const std::uint8_t>(*bytes));
  TESSALY_FUZZ_CHECK(again.has_value());
  TESSALY_FUZZ_CHECK(*again == *value);
}

}  // namespace

TESSALY_FUZZ_ENTRY(data, size) {
  const std::span<const std::uint8_t> bytes(data, size);

  const auto font = packs::read_font(bytes);
  const auto direct = packs::read_font_direct(bytes);
  TESSALY_FUZZ_CHECK(font.has_value() == direct.has_value());
  if (font) TESSALY_FUZZ_CHECK(*font == *direct);
  check_round_trip(font, codec::msgpack::write_font_msgpack, packs::read_font);

  check_round_trip(packs::read_caption_pack(bytes), codec::msgpack::write_caption_pack_msgpack,
                   packs::read_caption_pack);
  check_round_trip(packs::read_sticker_pack(bytes), codec::msgpack::write_sticker_pack_msgpack,
                   packs::read_sticker_pack);
  return 0;
}
