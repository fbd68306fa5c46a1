#include "codec/msgpack/buffered.hpp"

namespace tessaly::codec::msgpack {
namespace {

// What a key leaves for the path of its value: texts that are UTF-8, integers and booleans.
KeyCapture capture_key(const BufferedValue& key) {
  const Found found = key.found();
  switch (found.kind) {
    case Found::Kind::Str:
      return KeyCapture::of_text(found.text);
    case Found::Kind::Unsigned:
      return KeyCapture::of_unsigned(found.unsigned_value);
    case Found::Kind::Signed:
      return KeyCapture::of_signed(found.signed_value);
    case Found::Kind::Bool:
      return KeyCapture::of_bool(found.boolean);
    default:
      return KeyCapture::none();
  }
}

// Walks one value to its end, as a direct skip would, but with the path of each element and entry.
DecodeResult<void> walk_value(Reader& reader, const PathLink& link, PathTracker& tracker) {
  auto fail = [&](DecodeError error) -> DecodeResult<void> {
    tracker.record(link);
    return std::unexpected(std::move(error));
  };
  const auto marker = reader.take_marker();
  if (!marker) return fail(marker.error());
  const auto family = marker->family();
  if (family != Marker::Family::Array && family != Marker::Family::Map) {
    reader.put_back(*marker);
    if (auto skipped = skip_value(reader); !skipped) return fail(skipped.error());
    return {};
  }
  const auto count = reader.read_length(*marker);
  if (!count) return fail(count.error());
  if (auto entered = reader.enter(); !entered) return fail(entered.error());
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (family == Marker::Family::Array) {
      TESSALY_TRY(walk_value(reader, link.index(i), tracker));
      continue;
    }
    const std::size_t key_start = reader.position();
    // A key that cannot be read has no text: its fault goes under the placeholder segment, as a direct read
    // of the same key records it.
    if (auto key = skip_value(reader); !key) {
      tracker.record(link.key(KeyCapture::none()));
      return std::unexpected(key.error());
    }
    const BufferedValue key_value{reader.input().subspan(key_start, reader.position() - key_start), reader.input_kind(),
                                  reader.depth()};
    TESSALY_TRY(walk_value(reader, link.key(capture_key(key_value)), tracker));
  }
  reader.leave();
  return {};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Found BufferedValue::found() const {
  Reader reader(encoded, input_kind, depth);
  const auto marker = reader.take_marker();
  if (!marker) return Found::unit();
  switch (marker->family()) {
    case Marker::Family::Nil:
    case Marker::Family::Bool:
    case Marker::Family::Int:
    case Marker::Family::Float: {
      const auto scalar = read_scalar(reader, *marker);
      return scalar && *scalar ? (**scalar).found() : Found::unit();
    }
    case Marker::Family::Str: {
      const auto length = reader.read_length(*marker);
      const auto payload = length ? reader.read_payload(*length) : std::span<const std::uint8_t>();
      if (payload && !find_utf8_fault(*payload)) return Found::of_str(as_text(*payload));
      return Found::of(Found::Kind::Bytes);
    }
    case Marker::Family::Bin:
      return Found::of(Found::Kind::Bytes);
    case Marker::Family::Array:
      return Found::of(Found::Kind::Seq);
    case Marker::Family::Map:
      return Found::of(Found::Kind::Map);
    case Marker::Family::Ext:
      return Found::of(Found::Kind::Newtype);
    case Marker::Family::Reserved:
      break;
  }
  return Found::unit();
}

DecodeResult<BufferedValue> buffer_value(Reader& reader, const PathLink& link, PathTracker& tracker) {
  const std::uint16_t depth = reader.depth();
  const auto marker = reader.take_marker();
  if (!marker) {
    tracker.record(link);
    return std::unexpected(marker.error());
  }
  // The marker was read from the input (or put back right after), so it is the byte before the position.
  const std::size_t start = reader.position() - 1;
  reader.put_back(*marker);
  TESSALY_TRY(walk_value(reader, link, tracker));
  return BufferedValue{reader.input().subspan(start, reader.position() - start), reader.input_kind(), depth};
}

}  // namespace tessaly::codec::msgpack
