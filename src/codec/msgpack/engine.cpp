/*
 * Holds the readers of the engine that need no knowledge of the type being read: field keys,
 * variant identifiers, tag values, skipped entries and byte strings. They share one Reader, whose
 * position moves on with each marker, length and payload taken, so these must be read in that
 * order. Names are resolved to positions in a list given by the caller. The reader's rules decide
 * where buffered content is judged differently from direct input. Some failures are recorded here
 * under a link, while others are returned bare for the caller to place.
 */
#include "codec/msgpack/engine.hpp"

#include <algorithm>
#include <cstring>

namespace tessaly::codec::msgpack::detail {
namespace {

// The result equals `keys.size()` when nothing matches, so callers compare it before using it as
// an index. Sizes are compared first, which keeps memcmp inside both buffers and stops "ab" from
// matching "abc".
std::size_t match_key(std::span<const std::uint8_t> bytes, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].size() == bytes.size() && std::memcmp(keys[i].data(), bytes.data(), bytes.size()) == 0) return i;
  return keys.size();
}

// The view borrows the bytes without copying or checking them.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Buffered content keeps an integer's width, and only the 8- and 64-bit ones name positions there.
bool names_position(const Reader& reader, Marker marker) {
  // 0xcd and 0xce mark 16- and 32-bit unsigned integers. With `all_index_widths` off, position 5
  // is accepted as 05 or cc 05 but not as cd 00 05.
  return reader.rules().all_index_widths || (marker.byte != 0xcd && marker.byte != 0xce);
}

DecodeResult<std::size_t> variant_by_name(std::span<const std::uint8_t> bytes,
                                          std::span<const std::string_view> names) {
  const std::size_t variant = match_key(bytes, names);
  if (variant < names.size()) return variant;
  // The bytes may come from a bin and need not be UTF-8, hence the lossy conversion for the
  // message.
  return std::unexpected(DecodeError::message(config::unknown_variant_text(utf8_lossy(bytes), names)));
}

// The buffered tag value: a text naming the variant, or {identifier: unit or empty map}.
DecodeResult<std::size_t> read_tag_text_or_map(Reader& reader, Marker marker, std::span<const std::string_view> names) {
  constexpr std::string_view kExpected = "string or map";
  if (marker.family() == Marker::Family::Str) {
    const auto bytes = TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
    // Buffered, a str that is not UTF-8 is a byte array.
    if (find_utf8_fault(bytes))
      return std::unexpected(DecodeError::invalid_type(Found::of(Found::Kind::Bytes), kExpected));
    return variant_by_name(bytes, names);
  }
  if (marker.family() != Marker::Family::Map) return std::unexpected(reject_value(reader, marker, kExpected));
  if (TESSALY_TRY(reader.read_length(marker)) != 1)
    return std::unexpected(DecodeError::invalid_value(Found::of(Found::Kind::Map), "map with a single key"));
  KeyCapture ignored;
  // The captured key is dropped because the caller records every failure of this function under
  // the tag's own link.
  const std::size_t variant = TESSALY_TRY(read_variant_identifier(reader, ignored, names));
  const Marker unit = TESSALY_TRY(reader.take_marker());
  if (unit.family() == Marker::Family::Nil) return variant;
  if (unit.family() != Marker::Family::Map) return std::unexpected(reject_value(reader, unit, "unit"));
  // An empty map stands for unit.
  if (TESSALY_TRY(reader.read_length(unit)) == 0) return variant;
  return std::unexpected(DecodeError::invalid_type(Found::of(Found::Kind::Map), "unit"));
}

}  // namespace

DecodeResult<std::size_t> read_field_key(Reader& reader, KeyCapture& capture, std::span<const std::string_view> keys,
                                         std::string_view expected) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  const auto family = marker.family();
  if (family == Marker::Family::Str || family == Marker::Family::Bin) {
    const auto bytes = TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
    // A bin key can name a field too, but it leaves no text for the path.
    const std::size_t field = match_key(bytes, keys);
    // Field keys are UTF-8, so a match needs no check of its own.
    if (family == Marker::Family::Str && (field < keys.size() || !find_utf8_fault(bytes)))
      capture = KeyCapture::of_text(as_text(bytes));
    return field;
  }
  if (!marker.is_scalar()) return std::unexpected(reject_value(reader, marker, expected));
  // `is_scalar` was checked above, so the optional can be dereferenced.
  const Scalar scalar = *TESSALY_TRY(read_scalar(reader, marker));
  // Set before the kind is judged, so that a refused key, such as a boolean, still names its path
  // segment.
  capture = scalar.capture();
  if (scalar.kind == Scalar::Kind::Unsigned && names_position(reader, marker))
    return std::min<std::uint64_t>(scalar.unsigned_value, keys.size());
  return std::unexpected(DecodeError::invalid_type(scalar.found(), expected));
}

DecodeResult<void> skip_entry_value(Reader& reader, const PathLink& link, PathTracker& tracker) {
  if (auto skipped = skip_value(reader); !skipped) return tracker.fail(link, skipped.error());
  return {};
}

DecodeResult<std::size_t> read_variant_identifier(Reader& reader, KeyCapture& capture,
                                                  std::span<const std::string_view> names) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  const auto family = marker.family();
  if (family == Marker::Family::Str || family == Marker::Family::Bin) {
    const auto bytes = TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
    // Buffered, a str that is not UTF-8 is a byte string and is compared as one.
    const auto fault = family == Marker::Family::Str ? find_utf8_fault(bytes) : std::nullopt;
    // Under these rules the encoding fault is reported ahead of any unknown name.
    if (fault && reader.rules().utf8_errors) return std::unexpected(DecodeError::utf8(*fault));
    if (family == Marker::Family::Str && !fault) capture = KeyCapture::of_text(as_text(bytes));
    return variant_by_name(bytes, names);
  }
  if (!marker.is_scalar()) return std::unexpected(reject_value(reader, marker, "variant identifier"));
  const Scalar scalar = *TESSALY_TRY(read_scalar(reader, marker));
  capture = scalar.capture();
  if (scalar.kind != Scalar::Kind::Unsigned || !names_position(reader, marker))
    return std::unexpected(DecodeError::invalid_type(scalar.found(), "variant identifier"));
  // Unlike a field position, an index past the end is an error: with 3 names, 2 is accepted and 3
  // is refused.
  if (scalar.unsigned_value < names.size()) return static_cast<std::size_t>(scalar.unsigned_value);
  return std::unexpected(
      DecodeError::invalid_value(scalar.found(), fmt::format("variant index 0 <= i < {}", names.size())));
}

DecodeResult<std::size_t> read_tag_value(Reader& reader, const PathLink& link, PathTracker& tracker,
                                         std::span<const std::string_view> names) {
  // Failures are tested by hand here because each has to be recorded under a link before it is
  // returned.
  auto marker = reader.take_marker();
  if (!marker) return tracker.fail(link, marker.error());
  if (!reader.rules().tag_value_any_identifier) {
    auto variant = read_tag_text_or_map(reader, *marker, names);
    if (!variant) return tracker.fail(link, variant.error());
    return variant;
  }
  if (marker->family() != Marker::Family::Map) {
    // `read_variant_identifier` takes the marker itself, so it has to be back in the reader first.
    reader.put_back(*marker);
    KeyCapture ignored;
    auto variant = read_variant_identifier(reader, ignored, names);
    if (!variant) return tracker.fail(link, variant.error());
    return variant;
  }
  // {identifier: nil}; this map takes no unit of the nesting budget.
  const auto count = reader.read_length(*marker);
  if (!count) return tracker.fail(link, count.error());
  if (*count != 1) return tracker.fail(link, DecodeError::length_mismatch(*count));
  KeyCapture capture;
  auto variant = read_variant_identifier(reader, capture, names);
  if (!variant) return tracker.fail(link, variant.error());
  // From here a fault belongs to the value under the identifier: for {"A": 1} the path ends in the
  // segment of "A", not in the tag key.
  const PathLink content_link = link.key(capture);
  const auto content = reader.take_marker();
  if (!content) return tracker.fail(content_link, content.error());
  // Only nil is accepted in this form; an empty map does not stand for unit as it does in
  // `read_tag_text_or_map`.
  if (content->family() != Marker::Family::Nil) return tracker.fail(content_link, DecodeError::wrong_marker(*content));
  return variant;
}

DecodeResult<void> read_bytes(config::Bytes& out, Reader& reader, const PathLink& link, PathTracker& tracker) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  const auto family = marker.family();
  if (family == Marker::Family::Str || family == Marker::Family::Bin) {
    const auto bytes = TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
    const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
    // Replaces what `out` held, whereas the array form below appends and so needs `out` to be
    // empty on entry.
    out.assign(first, first + bytes.size());
    return {};
  }
  if (family != Marker::Family::Array) return std::unexpected(reject_value(reader, marker, "byte array"));
  const std::uint32_t count = TESSALY_TRY(reader.read_length(marker));
  TESSALY_TRY(reader.enter());
  // The count is only a claim by the input and can reach 4294967295 in a five-byte header.
  // Reserving at most 4096 bytes keeps a short input from forcing a huge allocation; longer arrays
  // grow as their elements arrive.
  out.reserve(std::min<std::uint32_t>(count, 4096));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto byte = read_u8(reader);
    // The index goes into the path, so a bad third element is recorded under [2].
    if (!byte) return tracker.fail(link.index(i), byte.error());
    out.push_back(static_cast<std::byte>(*byte));
  }
  // Gives back the nesting unit taken by `enter`. Failures return earlier without doing so, so the
  // reader's depth is balanced only after success.
  reader.leave();
  return {};
}

}  // namespace tessaly::codec::msgpack::detail
