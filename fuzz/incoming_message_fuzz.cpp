// The local API message reader, both key orders: whatever the bytes, a read either fails with a decode
// error or gives a message. The first byte chooses a tag and the rest is a content, sent tag-first and
// content-first: a content that is one whole value and reads content-first reads tag-first too, to the same
// message. The buffered rules accept no more than the direct ones but for one spelling: a fill's tag map whose
// value is an empty map (buffered unit) instead of nil, which the direct rules refuse at that map's marker.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/incoming_message.hpp"
#include "codec/msgpack/reader.hpp"
#include "fuzz_entry.hpp"

using namespace tessaly;

namespace {

void append_str(std::vector<std::uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(0xa0 + text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::vector<std::uint8_t> message(std::uint8_t tag, std::span<const std::uint8_t> content, bool tag_first) {
  std::vector<std::uint8_t> out{0x82};
  auto add_tag = [&] {
    append_str(out, "tag");
    out.push_back(tag);
  };
  if (tag_first) add_tag();
  append_str(out, "content");
  out.insert(out.end(), content.begin(), content.end());
  if (!tag_first) add_tag();
  return out;
}

// True when `bytes` are exactly one value that a direct read can walk.
bool is_one_value(std::span<const std::uint8_t> bytes) {
  codec::msgpack::Reader reader(bytes, codec::msgpack::InputKind::Message);
  return codec::msgpack::skip_value(reader).has_value() && reader.position() == bytes.size();
}

bool is_empty_map_unit_refusal(const Error& error) {
  const std::string text = error.source() ? error.source()->display_text() : error.display_text();
  for (std::string_view marker : {"FixMap(0)", "Map16", "Map32"})
    if (text.ends_with(std::string("wrong msgpack marker ").append(marker))) return true;
  return false;
}

}  // namespace

TESSALY_FUZZ_ENTRY(data, size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto whole = api::read_incoming_message(bytes);
  if (!whole) TESSALY_FUZZ_CHECK(whole.error().kind() == Error::Kind::MessagePackDecodeAtPath);

  if (size == 0) return 0;
  const auto tag = static_cast<std::uint8_t>(data[0] % 4);
  const auto content = bytes.subspan(1);
  const auto direct = api::read_incoming_message(message(tag, content, true));
  const auto buffered = api::read_incoming_message(message(tag, content, false));
  if (buffered && is_one_value(content)) {
    if (!direct) {
      TESSALY_FUZZ_CHECK(is_empty_map_unit_refusal(direct.error()));
      return 0;
    }
    TESSALY_FUZZ_CHECK(*direct == *buffered);
  }
  return 0;
}
