#pragma once

// The record-reading engine: reads any value of the configuration model from MessagePack, driven by the
// field tables of config/field_table.hpp, the same tables the writer walks.
//
// A record is accepted as a map keyed by field name (or by an unsigned position), as an array of its
// fields in order, or as a bin whose bytes stand for the array's elements. Keys naming no field are
// skipped with their values; a repeated field fails before its value is read; missing required fields are
// reported after the last entry, the first in field order; surplus array elements fail after every field
// was read, unread. Every value is read under its own `PathLink`, and each reader records that link when
// it fails, so the tracker keeps the innermost failing value's path.
//
//   auto state = decode_msgpack_with_path<config::PersistentState>(bytes, InputKind::File);
//   if (!state) TESSALY_WARN("{}", state.error().text());   // "[1][3][0]: invalid value: 3, expected 0 or 1"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "codec/msgpack/buffered.hpp"
#include "codec/msgpack/reader.hpp"
#include "codec/record_types.hpp"

namespace tessaly::codec::msgpack {

// Reads one value into `out`; on failure the tracker holds the failing value's path.
template <class T>
DecodeResult<void> read_into(T& out, Reader& reader, const PathLink& link, PathTracker& tracker);

template <class T>
DecodeResult<T> read_value(Reader& reader, const PathLink& link, PathTracker& tracker) {
  T out{};
  TESSALY_TRY(read_into(out, reader, link, tracker));
  return out;
}

// One value of type T from the start of `bytes`, with its length: what follows it is the caller's to judge.
template <class T>
std::expected<DecodedPrefix<T>, PathDecodeError> decode_msgpack_prefix_with_path(std::span<const std::uint8_t> bytes,
                                                                                 InputKind kind) {
  Reader reader(bytes, kind);
  PathTracker tracker;
  const PathLink root = PathLink::root();
  auto value = read_value<T>(reader, root, tracker);
  if (!value) {
    tracker.record(root);
    return std::unexpected(PathDecodeError{std::move(tracker).take_path(), std::move(value.error())});
  }
  return DecodedPrefix<T>{std::move(*value), reader.position()};
}

// One value of type T from the start of `bytes`; bytes after it are not looked at.
template <class T>
std::expected<T, PathDecodeError> decode_msgpack_with_path(std::span<const std::uint8_t> bytes, InputKind kind) {
  auto decoded = decode_msgpack_prefix_with_path<T>(bytes, kind);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return std::move(decoded->value);
}

namespace detail {

// A declared count never reserves more than about 1 MiB of elements ahead of them.
inline constexpr std::size_t kReserveBytes = std::size_t{1} << 20;
template <class E>
std::size_t reserve_count(std::uint64_t declared) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(declared, kReserveBytes / sizeof(E)));
}

// Identifies a record's map key among `keys`: its position, or `keys.size()` for a key that names no
// field (unknown texts and bytes, unsigned positions past the end). Other key kinds fail with `expected`.
// `capture` receives what the key leaves for the path, also when it fails.
DecodeResult<std::size_t> read_field_key(Reader& reader, KeyCapture& capture, std::span<const std::string_view> keys,
                                         std::string_view expected);

// Skips the value of a key that names no field; a failure inside it is kept at the key's segment.
DecodeResult<void> skip_entry_value(Reader& reader, const PathLink& link, PathTracker& tracker);

// A variant chosen by name (text or bin) or by unsigned index below `names.size()` (buffered: 8 and 64
// bits only).
DecodeResult<std::size_t> read_variant_identifier(Reader& reader, KeyCapture& capture,
                                                  std::span<const std::string_view> names);

// The tag entry's value of an adjacently tagged value: a variant identifier, or a map holding one
// identifier whose value is nil (buffered: see `ReadRules::tag_value_any_identifier`). Records its own failures (the
// identifier's under `link`, a non-nil value under the identifier's segment).
DecodeResult<std::size_t> read_tag_value(Reader& reader, const PathLink& link, PathTracker& tracker,
                                         std::span<const std::string_view> names);

// A byte of a bin taken as an array: the unsigned integer it holds, offered to the value's reader as if
// that integer stood in the input. An optional value does not take a bare integer.
template <class T>
DecodeResult<void> read_from_byte(T& out, std::uint8_t byte, const Reader& parent, const PathLink& link,
                                  PathTracker& tracker) {
  if constexpr (config::IsOptional<T>::value) {
    return tracker.fail(link, DecodeError::invalid_type(Found::of_unsigned(byte), "option"));
  } else {
    const std::array<std::uint8_t, 2> encoded{0xcc, byte};
    Reader integer(encoded, parent.input_kind(), parent.depth());
    return read_into(out, integer, link, tracker);
  }
}

template <config::RecordType R>
DecodeResult<void> read_record_map(R& out, std::uint32_t count, Reader& reader, const PathLink& link,
                                   PathTracker& tracker) {
  constexpr std::size_t n = config::kFieldCount<R>;
  static constexpr auto kKeys = config::field_keys<R>();
  std::array<bool, n> seen{};
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    KeyCapture capture;
    const auto field = read_field_key(reader, capture, kKeys, "field identifier");
    const PathLink value_link = link.key(capture);
    if (!field) return tracker.fail(value_link, field.error());
    if (*field == n) {
      TESSALY_TRY(skip_entry_value(reader, value_link, tracker));
      continue;
    }
    if (seen[*field]) return std::unexpected(DecodeError::duplicate_field(kKeys[*field]));
    seen[*field] = true;
    TESSALY_TRY(config::visit_field_at<DecodeResult<void>, R>(
        *field, [&](const auto& f) { return read_into(f.get(out), reader, value_link, tracker); }));
  }
  static constexpr auto kOptional = config::optional_fields<R>();
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i] && !kOptional[i]) return std::unexpected(DecodeError::missing_field(kKeys[i]));
  return {};
}

template <config::RecordType R, std::size_t... I>
DecodeResult<void> read_record_array(R& out, std::uint32_t count, Reader& reader, const PathLink& link,
                                     PathTracker& tracker, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  DecodeResult<void> result;
  const bool complete =
      ((I < count
            ? (result =
                   read_into(std::get<I>(config::RecordTable<R>::kFields).get(out), reader, link.index(I), tracker))
                  .has_value()
            : (result = std::unexpected(DecodeError::invalid_length(I, config::record_length_text<R>())), false)) &&
       ...);
  if (!complete) return result;
  if (count > n) {
    if (reader.rules().surplus_as_length_mismatch) return std::unexpected(DecodeError::length_mismatch(n));
    return std::unexpected(DecodeError::invalid_length(count, config::sequence_length_text(n)));
  }
  return {};
}

// Surplus bytes are ignored: a bin has no length mismatch.
template <config::RecordType R, std::size_t... I>
DecodeResult<void> read_record_bytes(R& out, std::span<const std::uint8_t> bytes, const Reader& reader,
                                     const PathLink& link, PathTracker& tracker, std::index_sequence<I...>) {
  DecodeResult<void> result;
  (void)((I < bytes.size()
              ? (result = read_from_byte(std::get<I>(config::RecordTable<R>::kFields).get(out), bytes[I], reader,
                                         link.index(I), tracker))
                    .has_value()
              : (result = std::unexpected(DecodeError::invalid_length(I, config::record_length_text<R>())), false)) &&
         ...);
  return result;
}

template <config::RecordType R>
DecodeResult<void> read_record(R& out, Reader& reader, const PathLink& link, PathTracker& tracker) {
  constexpr auto kFields = std::make_index_sequence<config::kFieldCount<R>>();
  const Marker marker = TESSALY_TRY(reader.take_marker());
  switch (marker.family()) {
    case Marker::Family::Map:
    case Marker::Family::Array: {
      const std::uint32_t count = TESSALY_TRY(reader.read_length(marker));
      TESSALY_TRY(reader.enter());
      if (marker.family() == Marker::Family::Map)
        TESSALY_TRY(read_record_map(out, count, reader, link, tracker));
      else
        TESSALY_TRY(read_record_array(out, count, reader, link, tracker, kFields));
      reader.leave();
      return {};
    }
    case Marker::Family::Bin: {
      if (!reader.rules().bin_as_array) break;
      const auto bytes = TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
      return read_record_bytes(out, bytes, reader, link, tracker, kFields);
    }
    default:
      break;
  }
  return std::unexpected(reject_value(reader, marker, config::record_type_text<R>()));
}

// Lists and sets: an array, or a bin whose bytes are the elements. `slot(declared)` gives the place of
// the next element, `declared` being the count the input announces.
template <class Slot>
DecodeResult<void> read_sequence(Reader& reader, const PathLink& link, PathTracker& tracker, Slot slot) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  if (marker.family() == Marker::Family::Array) {
    const std::uint32_t count = TESSALY_TRY(reader.read_length(marker));
    TESSALY_TRY(reader.enter());
    for (std::uint32_t i = 0; i < count; ++i) TESSALY_TRY(read_into(slot(count), reader, link.index(i), tracker));
    reader.leave();
    return {};
  }
  if (marker.family() == Marker::Family::Bin && reader.rules().bin_as_array) {
    const auto bytes = TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
    for (std::size_t i = 0; i < bytes.size(); ++i)
      TESSALY_TRY(read_from_byte(slot(bytes.size()), bytes[i], reader, link.index(i), tracker));
    return {};
  }
  return std::unexpected(reject_value(reader, marker, "a sequence"));
}

// A map's key; `capture` receives what it leaves for the entry's path.
template <class K>
DecodeResult<K> read_map_key(Reader& reader, KeyCapture& capture) {
  constexpr config::FieldKind kind = config::map_key_kind<K>();
  const Marker marker = TESSALY_TRY(reader.take_marker());
  const auto family = marker.family();
  if constexpr (kind == config::FieldKind::Text) {
    if (family == Marker::Family::Str || family == Marker::Family::Bin) {
      const auto bytes = TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (const auto fault = find_utf8_fault(bytes)) {
        if (family == Marker::Family::Str && reader.rules().utf8_errors)
          return std::unexpected(DecodeError::utf8(*fault));
        return std::unexpected(DecodeError::invalid_value(Found::of(Found::Kind::Bytes), "a string"));
      }
      if (family == Marker::Family::Str) capture = KeyCapture::of_text(text);
      return K(text);
    }
    if (marker.is_scalar()) {
      const Scalar scalar = *TESSALY_TRY(read_scalar(reader, marker));
      capture = scalar.capture();
      return std::unexpected(DecodeError::invalid_type(scalar.found(), "a string"));
    }
    return std::unexpected(reject_value(reader, marker, "a string"));
  } else {
    if (!marker.is_scalar()) {
      if (reader.rules().wrong_marker_for_other_kinds) return std::unexpected(DecodeError::wrong_marker(marker));
      return std::unexpected(reject_value(reader, marker, kind == config::FieldKind::U32 ? "u32" : "u8"));
    }
    const Scalar scalar = *TESSALY_TRY(read_scalar(reader, marker));
    capture = scalar.capture();
    if constexpr (kind == config::FieldKind::U32) {
      return static_cast<K>(TESSALY_TRY(unsigned_from_scalar(scalar, 0xffffffff, "u32")));
    } else {
      const auto code = static_cast<std::uint8_t>(TESSALY_TRY(unsigned_from_scalar(scalar, 0xff, "u8")));
      auto value = config::enum_from_code<K>(code);
      if (!value) return std::unexpected(DecodeError::message(std::move(value.error())));
      return *value;
    }
  }
}

// Maps: a MessagePack map only. A key given twice keeps its later value.
template <class K, class V>
DecodeResult<void> read_map(std::unordered_map<K, V>& out, Reader& reader, const PathLink& link, PathTracker& tracker) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  if (marker.family() != Marker::Family::Map) return std::unexpected(reject_value(reader, marker, "a map"));
  const std::uint32_t count = TESSALY_TRY(reader.read_length(marker));
  TESSALY_TRY(reader.enter());
  out.reserve(reserve_count<std::pair<const K, V>>(count));
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    KeyCapture capture;
    auto key = read_map_key<K>(reader, capture);
    const PathLink value_link = link.key(capture);
    if (!key) return tracker.fail(value_link, key.error());
    V value{};
    TESSALY_TRY(read_into(value, reader, value_link, tracker));
    out.insert_or_assign(std::move(*key), std::move(value));
  }
  reader.leave();
  return {};
}

// A byte string: bin or str payloads as they are, or an array of 8-bit values.
DecodeResult<void> read_bytes(config::Bytes& out, Reader& reader, const PathLink& link, PathTracker& tracker);

template <class T, std::size_t... I>
DecodeResult<void> read_alternative(T& out, std::size_t index, std::index_sequence<I...>, auto&& read) {
  DecodeResult<void> result;
  (void)((index == I && (result = read(out.template emplace<I>()), true)) || ...);
  return result;
}

// An adjacently tagged value ({tag, content} in either order, or [tag, content]). Content that comes before
// its tag is buffered and read, once the tag is known, by the buffered rules; its failures then carry the
// value's own path.
// Set by a tagged table whose buffered content's faults carry their path down to the fault.
template <class Table>
inline constexpr bool kPathsInsideBuffered = requires {
  Table::kPathsInsideBufferedContent;
};

template <config::TaggedType T>
std::string tagged_expected() {
  return std::string("adjacently tagged enum ").append(config::TaggedTable<T>::kName);
}

template <config::TaggedType T>
DecodeResult<void> read_tagged_content(T& out, std::size_t variant, Reader& reader, const PathLink& content_link,
                                       PathTracker& tracker) {
  return read_alternative(out, variant, std::make_index_sequence<std::variant_size_v<T>>(),
                          [&](auto& content) { return read_into(content, reader, content_link, tracker); });
}

// {tag, content} in either order; other fields are skipped.
template <config::TaggedType T>
DecodeResult<void> read_tagged_map(T& out, const Marker& marker, Reader& reader, const PathLink& link,
                                   PathTracker& tracker) {
  using Table = config::TaggedTable<T>;
  static constexpr std::array<std::string_view, 2> kKeys = {Table::kTagKey, Table::kContentKey};
  static const std::string kKeyExpected =
      fmt::format("\"{}\", \"{}\", or other ignored fields", Table::kTagKey, Table::kContentKey);
  constexpr auto kAlternatives = std::make_index_sequence<std::variant_size_v<T>>();

  const std::uint32_t count = TESSALY_TRY(reader.read_length(marker));
  TESSALY_TRY(reader.enter());
  std::optional<std::size_t> variant;
  std::optional<BufferedValue> buffered;
  bool content_read = false;
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    KeyCapture capture;
    const auto key = read_field_key(reader, capture, kKeys, kKeyExpected);
    const PathLink value_link = link.key(capture);
    if (!key) return tracker.fail(value_link, key.error());
    if (*key == 0) {
      if (variant) return std::unexpected(DecodeError::duplicate_field(Table::kTagKey));
      variant = TESSALY_TRY(read_tag_value(reader, value_link, tracker, Table::kVariantNames));
      if (buffered) {
        TESSALY_TRY(read_alternative(out, *variant, kAlternatives, [&](auto& content) -> DecodeResult<void> {
          content = TESSALY_TRY(from_content<std::remove_cvref_t<decltype(content)>>(std::move(*buffered)));
          return {};
        }));
        content_read = true;
      }
    } else if (*key == 1) {
      if (content_read || buffered) return std::unexpected(DecodeError::duplicate_field(Table::kContentKey));
      if (variant) {
        TESSALY_TRY(read_tagged_content(out, *variant, reader, value_link, tracker));
        content_read = true;
      } else {
        // A message names the place of a fault inside its buffered content; other values name the
        // content key only.
        PathTracker key_only;
        auto value = buffer_value(reader, value_link, kPathsInsideBuffered<Table> ? tracker : key_only);
        if (!value) return tracker.fail(value_link, value.error());
        buffered = std::move(*value);
      }
    } else {
      TESSALY_TRY(skip_entry_value(reader, value_link, tracker));
    }
  }
  if (!variant) return std::unexpected(DecodeError::missing_field(Table::kTagKey));
  if (!content_read) return std::unexpected(DecodeError::missing_field(Table::kContentKey));
  reader.leave();
  return {};
}

// [tag, content].
template <config::TaggedType T>
DecodeResult<void> read_tagged_array(T& out, const Marker& marker, Reader& reader, const PathLink& link,
                                     PathTracker& tracker) {
  const std::uint32_t count = TESSALY_TRY(reader.read_length(marker));
  TESSALY_TRY(reader.enter());
  if (count == 0) return std::unexpected(DecodeError::invalid_length(0, tagged_expected<T>()));
  KeyCapture ignored;
  const auto variant = read_variant_identifier(reader, ignored, config::TaggedTable<T>::kVariantNames);
  if (!variant) return tracker.fail(link.index(0), variant.error());
  if (count == 1) return std::unexpected(DecodeError::invalid_length(1, tagged_expected<T>()));
  TESSALY_TRY(read_tagged_content(out, *variant, reader, link.index(1), tracker));
  if (count > 2) {
    if (reader.rules().surplus_as_length_mismatch) return std::unexpected(DecodeError::length_mismatch(2));
    return std::unexpected(DecodeError::invalid_length(count, config::sequence_length_text(2)));
  }
  reader.leave();
  return {};
}

// Bytes read as the array form, where the rules allow it: the tag's index, then the content's one byte.
template <config::TaggedType T>
DecodeResult<void> read_tagged_bytes(T& out, const Marker& marker, Reader& reader, const PathLink& link,
                                     PathTracker& tracker) {
  static constexpr auto kNames = config::TaggedTable<T>::kVariantNames;
  if (!reader.rules().bin_as_array) return std::unexpected(reject_value(reader, marker, tagged_expected<T>()));
  const auto bytes = TESSALY_TRY(reader.read_payload(TESSALY_TRY(reader.read_length(marker))));
  if (bytes.empty()) return std::unexpected(DecodeError::invalid_length(0, tagged_expected<T>()));
  if (bytes[0] >= kNames.size())
    return tracker.fail(link.index(0),
                        DecodeError::invalid_value(Found::of_unsigned(bytes[0]),
                                                   fmt::format("variant index 0 <= i < {}", kNames.size())));
  if (bytes.size() == 1) return std::unexpected(DecodeError::invalid_length(1, tagged_expected<T>()));
  return read_alternative(out, bytes[0], std::make_index_sequence<std::variant_size_v<T>>(), [&](auto& content) {
    return read_from_byte(content, bytes[1], reader, link.index(1), tracker);
  });
}

template <config::TaggedType T>
DecodeResult<void> read_tagged(T& out, Reader& reader, const PathLink& link, PathTracker& tracker) {
  const Marker marker = TESSALY_TRY(reader.take_marker());
  switch (marker.family()) {
    case Marker::Family::Map:
      return read_tagged_map(out, marker, reader, link, tracker);
    case Marker::Family::Array:
      return read_tagged_array(out, marker, reader, link, tracker);
    case Marker::Family::Bin:
      return read_tagged_bytes(out, marker, reader, link, tracker);
    default:
      return std::unexpected(reject_value(reader, marker, tagged_expected<T>()));
  }
}

template <class T>
DecodeResult<void> read_unrecorded(T& out, Reader& reader, const PathLink& link, PathTracker& tracker) {
  using config::FieldKind;
  constexpr FieldKind kind = config::kind_of<T>();
  if constexpr (kind == FieldKind::Code) {
    auto value = config::enum_from_code<T>(TESSALY_TRY(read_u8(reader)));
    if (!value) return std::unexpected(DecodeError::message(std::move(value.error())));
    out = *value;
  } else if constexpr (kind == FieldKind::U32) {
    out = TESSALY_TRY(read_u32(reader));
  } else if constexpr (kind == FieldKind::I32) {
    out = TESSALY_TRY(read_i32(reader));
  } else if constexpr (kind == FieldKind::F32) {
    out = TESSALY_TRY(read_f32(reader));
  } else if constexpr (kind == FieldKind::Bool) {
    out = TESSALY_TRY(read_bool(reader));
  } else if constexpr (kind == FieldKind::Text) {
    out.assign(TESSALY_TRY(read_text(reader, "a string")));
  } else if constexpr (kind == FieldKind::Path) {
    out = std::filesystem::path(std::string(TESSALY_TRY(read_text(reader, "path string"))));
  } else if constexpr (kind == FieldKind::Color) {
    out = config::parse_color(TESSALY_TRY(read_text(reader, "a string")));
  } else if constexpr (kind == FieldKind::Bytes) {
    return read_bytes(out, reader, link, tracker);
  } else if constexpr (kind == FieldKind::Optional) {
    const Marker marker = TESSALY_TRY(reader.take_marker());
    if (marker.family() == Marker::Family::Nil) {
      out.reset();
      return {};
    }
    reader.put_back(marker);
    return read_into(out.emplace(), reader, link, tracker);
  } else if constexpr (kind == FieldKind::List) {
    using Element = typename T::value_type;
    return read_sequence(reader, link, tracker, [&](std::uint64_t declared) -> Element& {
      if (out.empty()) out.reserve(reserve_count<Element>(declared));
      return out.emplace_back();
    });
  } else if constexpr (kind == FieldKind::Set) {
    std::vector<std::string> texts;
    TESSALY_TRY(read_unrecorded(texts, reader, link, tracker));
    out.insert(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
  } else if constexpr (kind == FieldKind::Map) {
    return read_map(out, reader, link, tracker);
  } else if constexpr (kind == FieldKind::Record) {
    return read_record(out, reader, link, tracker);
  } else if constexpr (kind == FieldKind::Tagged) {
    return read_tagged(out, reader, link, tracker);
  } else {
    static_assert(kind == FieldKind::Newtype);
    return read_into(out.*config::NewtypeTable<T>::kMember, reader, link, tracker);
  }
  return {};
}

}  // namespace detail

template <class T>
DecodeResult<void> read_into(T& out, Reader& reader, const PathLink& link, PathTracker& tracker) {
  auto result = detail::read_unrecorded(out, reader, link, tracker);
  if (!result) tracker.record(link);
  return result;
}

// The engine over the buffered value's own bytes, under the buffered rules; no path is kept.
template <class T>
DecodeResult<T> from_content(BufferedValue&& value) {
  Reader reader(value.encoded, value.input_kind, value.depth, kBufferedRules);
  PathTracker unrecorded;
  return read_value<T>(reader, PathLink::root(), unrecorded);
}

// The reader of every listed type is instantiated once, in codec/instances/; callers see a declaration.
#define TESSALY_MSGPACK_READ_INSTANCE(T) \
  template DecodeResult<void> read_into<T>(T&, Reader&, const PathLink&, PathTracker&);
#define TESSALY_MSGPACK_READ_EXTERN(T) extern TESSALY_MSGPACK_READ_INSTANCE(T)
TESSALY_RECORD_TYPES(TESSALY_MSGPACK_READ_EXTERN, TESSALY_MSGPACK_READ_EXTERN)

}  // namespace tessaly::codec::msgpack
