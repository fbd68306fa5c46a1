// The local API message reader, both key orders: whatever the bytes, a read either fails with a decode
// error or gives a message. The first byte chooses a tag and the rest is a content, sent tag-first and
// content-first: a content that is one whole value and reads content-first reads tag-first too, to the same
// message (the buffered rules accept no more than the direct ones).
#include <span>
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
    TESSALY_FUZZ_CHECK(direct.has_value());
    TESSALY_FUZZ_CHECK(*direct == *buffered);
  }
  return 0;
}
