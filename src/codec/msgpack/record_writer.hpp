#pragma once

// Writes any value of the configuration model as MessagePack, driven by the field tables: a record is
// its header (the writer's form) and its fields in order, each preceded by its key in map form; an absent
// optional is nil; codes and maps keyed by codes or ids are unsigned integers; colours are their text;
// a tagged value is the record {tag, content}; a wrapper is its member alone. The first error stops the
// write; the caller discards the partial output.

#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "codec/msgpack/writer.hpp"
#include "codec/record_types.hpp"
#include "codec/utf8.hpp"
#include "core/error.hpp"

namespace tessaly::codec::msgpack {

// "path contains invalid UTF-8 characters"
Error invalid_path_error();

template <class T>
Result<void> write_value(Writer& writer, const T& value);

namespace detail {

template <class Size>
Result<std::uint32_t> checked_count(Size size) {
  if (size > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(Error::message_pack_encode(GeneralError("invalid value write: too many elements")));
  return static_cast<std::uint32_t>(size);
}

template <class K>
Result<void> write_map_key(Writer& writer, const K& key) {
  constexpr config::FieldKind kind = config::map_key_kind<K>();
  if constexpr (kind == config::FieldKind::Text)
    return writer.write_str(key);
  else if constexpr (kind == config::FieldKind::Code)
    return writer.write_uint(config::enum_code(key));
  else
    return writer.write_uint(key);
}

}  // namespace detail

template <config::RecordType R>
Result<void> write_record(Writer& writer, const R& record) {
  TESSALY_TRY(writer.write_record_len(static_cast<std::uint32_t>(config::kFieldCount<R>)));
  Result<void> result;
  config::all_fields<R>([&](const auto& f) {
    if (writer.record_form() == RecordForm::Map) {
      result = writer.write_str(f.key);
      if (!result) return false;
    }
    result = write_value(writer, f.get(record));
    return result.has_value();
  });
  return result;
}

template <class T>
Result<void> write_value(Writer& writer, const T& value) {
  using config::FieldKind;
  constexpr FieldKind kind = config::kind_of<T>();
  if constexpr (kind == FieldKind::Code) {
    return writer.write_uint(config::enum_code(value));
  } else if constexpr (kind == FieldKind::U32) {
    return writer.write_uint(value);
  } else if constexpr (kind == FieldKind::I32) {
    return writer.write_sint(value);
  } else if constexpr (kind == FieldKind::F32) {
    return writer.write_f32(value);
  } else if constexpr (kind == FieldKind::Bool) {
    return writer.write_bool(value);
  } else if constexpr (kind == FieldKind::Text) {
    return writer.write_str(value);
  } else if constexpr (kind == FieldKind::Path) {
    if (!is_valid_utf8(value.native())) return std::unexpected(invalid_path_error());
    return writer.write_str(value.native());
  } else if constexpr (kind == FieldKind::Color) {
    return writer.write_str(config::color_to_hex_string(value));
  } else if constexpr (kind == FieldKind::Bytes) {
    return writer.write_bin(value);
  } else if constexpr (kind == FieldKind::Optional) {
    if (!value) return writer.write_nil();
    return write_value(writer, *value);
  } else if constexpr (kind == FieldKind::List || kind == FieldKind::Set) {
    const std::uint32_t count = TESSALY_TRY(detail::checked_count(value.size()));
    TESSALY_TRY(writer.write_array_len(count));
    for (const auto& element : value) TESSALY_TRY(write_value(writer, element));
    return {};
  } else if constexpr (kind == FieldKind::Map) {
    const std::uint32_t count = TESSALY_TRY(detail::checked_count(value.size()));
    TESSALY_TRY(writer.write_map_len(count));
    for (const auto& [key, element] : value) {
      TESSALY_TRY(detail::write_map_key(writer, key));
      TESSALY_TRY(write_value(writer, element));
    }
    return {};
  } else if constexpr (kind == FieldKind::Record) {
    return write_record(writer, value);
  } else if constexpr (kind == FieldKind::Tagged) {
    using Table = config::TaggedTable<T>;
    TESSALY_TRY(writer.write_record_len(2));
    if (writer.record_form() == RecordForm::Map) TESSALY_TRY(writer.write_str(Table::kTagKey));
    TESSALY_TRY(writer.write_str(Table::kVariantNames[value.index()]));
    if (writer.record_form() == RecordForm::Map) TESSALY_TRY(writer.write_str(Table::kContentKey));
    return std::visit([&](const auto& content) { return write_value(writer, content); }, value);
  } else {
    static_assert(kind == FieldKind::Newtype);
    return write_value(writer, value.*config::NewtypeTable<T>::kMember);
  }
}

// The state file's content: array form.
Result<void> write_persistent_state_msgpack(Writer& writer, const config::PersistentState& state);

// The bytes of a font, caption pack or sticker pack file: map form.
Result<std::vector<std::uint8_t>> write_font_msgpack(const config::Font& font);
Result<std::vector<std::uint8_t>> write_caption_pack_msgpack(const config::CaptionPack& pack);
Result<std::vector<std::uint8_t>> write_sticker_pack_msgpack(const config::StickerPack& pack);

// The writer of every listed type is instantiated once, in codec/instances/; callers see a declaration.
#define TESSALY_MSGPACK_WRITE(prefix, T) prefix template Result<void> write_value<T>(Writer&, const T&);
#define TESSALY_MSGPACK_WRITE_RECORD(prefix, R) \
  TESSALY_MSGPACK_WRITE(prefix, R) prefix template Result<void> write_record<R>(Writer&, const R&);
#define TESSALY_MSGPACK_WRITE_INSTANCE(T) TESSALY_MSGPACK_WRITE(, T)
#define TESSALY_MSGPACK_WRITE_RECORD_INSTANCE(R) TESSALY_MSGPACK_WRITE_RECORD(, R)
#define TESSALY_MSGPACK_WRITE_EXTERN(T) TESSALY_MSGPACK_WRITE(extern, T)
#define TESSALY_MSGPACK_WRITE_RECORD_EXTERN(R) TESSALY_MSGPACK_WRITE_RECORD(extern, R)
TESSALY_RECORD_TYPES(TESSALY_MSGPACK_WRITE_RECORD_EXTERN, TESSALY_MSGPACK_WRITE_EXTERN)

}  // namespace tessaly::codec::msgpack
