#pragma once

// Reads the page's JSON (an already parsed nlohmann::json) into values of the configuration model, driven
// by the same field tables as the writers: a record is an object of its members (keys compared exactly,
// unknown keys skipped unread, members read in the object's ascending key order, required members checked
// in declared order afterwards) or an array of its members in declared order; an optional member is
// absent when left out or null; codes are 8-bit numbers checked against their enumeration; numeric map
// keys are decimal texts.
//
// A reading error is one message without any field path; the first error ends the read and nothing of
// the partly read value survives. What only JSON has (the texts of what was found, numeric keys, the
// tagged colour forms, numbers beyond the f32 range) lives in reader.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/record_types.hpp"
#include "core/error.hpp"

namespace tessaly::codec::json {

// Success, or the reading error's message.
using ReadStatus = Result<void, std::string>;

namespace read_detail {

using Json = nlohmann::json;

// "invalid type: <what was found>, expected <expected>"
std::string invalid_type_text(const Json& found, std::string_view expected);
// "adjacently tagged enum <name>"
std::string tagged_type_text(std::string_view name);

ReadStatus read_u8(const Json& value, std::uint8_t& out);
ReadStatus read_u32(const Json& value, std::uint32_t& out);
ReadStatus read_i32(const Json& value, std::int32_t& out);
// Refuses a number that would round to an infinity, so whatever is read can be written back.
ReadStatus read_f32(const Json& value, float& out);
ReadStatus read_bool(const Json& value, bool& out);
ReadStatus read_text(const Json& value, std::string& out);
ReadStatus read_path(const Json& value, std::filesystem::path& out);
// A colour text; a text that is no colour is opaque black.
ReadStatus read_color(const Json& value, config::Color& out);

// A map key that must hold a decimal number.
ReadStatus read_u8_key(std::string_view key, std::uint8_t& out);
ReadStatus read_u32_key(std::string_view key, std::uint32_t& out);

// The tag member of a tagged value in object form: a name, or an object {name: null}.
ReadStatus read_tag_member(const Json& tag, std::span<const std::string_view> names, std::size_t& index);
// The first element of a tagged value in array form: a name only.
ReadStatus read_tag_element(const Json& tag, std::span<const std::string_view> names, std::size_t& index);

// How a record's array that is too long is reported.
enum class Surplus : std::uint8_t {
  FewerElementsInArray,  // read straight from the tree
  ElementsInSequence,    // held as a tagged value's content until the tag was known
};

}  // namespace read_detail

template <class T>
ReadStatus read_value(const nlohmann::json& value, T& out);

template <config::RecordType R>
ReadStatus read_record(const nlohmann::json& value, R& out,
                       read_detail::Surplus surplus = read_detail::Surplus::FewerElementsInArray);

namespace read_detail {

template <class R>
std::size_t field_index(std::string_view key) {
  static constexpr auto kKeys = config::field_keys<R>();
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return i;
  return kKeys.size();
}

template <class K>
ReadStatus read_key(const std::string& text, K& out) {
  constexpr config::FieldKind kind = config::map_key_kind<K>();
  if constexpr (kind == config::FieldKind::Text) {
    out = text;
    return {};
  } else if constexpr (kind == config::FieldKind::U32) {
    return read_u32_key(text, out);
  } else {
    std::uint8_t code = 0;
    if (auto status = read_u8_key(text, code); !status) return status;
    auto checked = config::enum_from_code<K>(code);
    if (!checked) return std::unexpected(std::move(checked.error()));
    out = *checked;
    return {};
  }
}

template <class V, std::size_t I>
ReadStatus read_alternative(const Json& content, V& out, Surplus surplus) {
  auto& alternative = out.template emplace<I>();
  if constexpr (config::RecordType<std::variant_alternative_t<I, V>>)
    return read_record(content, alternative, surplus);
  else
    return read_value(content, alternative);
}

template <class V, std::size_t... I>
ReadStatus read_alternative_at(std::size_t index, const Json& content, V& out, Surplus surplus,
                               std::index_sequence<I...> /*indices*/) {
  ReadStatus status;
  (void)((index == I ? (status = read_alternative<V, I>(content, out, surplus), true) : false) || ...);
  return status;
}

// {tag, content} or [tag, content]. In object form the content sorts before the tag, so it is held until
// the tag names the alternative; a record held that way reports a long array as "… in sequence".
template <config::TaggedType T>
ReadStatus read_tagged(const Json& value, T& out) {
  using Table = config::TaggedTable<T>;
  constexpr auto kIndices = std::make_index_sequence<std::variant_size_v<T>>{};
  std::size_t index = 0;
  if (value.is_object()) {
    const auto& object = value.get_ref<const Json::object_t&>();
    const auto tag = object.find(Table::kTagKey);
    if (tag == object.end()) return std::unexpected(config::missing_field_text(Table::kTagKey));
    if (auto status = read_tag_member(tag->second, Table::kVariantNames, index); !status) return status;
    const auto content = object.find(Table::kContentKey);
    if (content == object.end()) return std::unexpected(config::missing_field_text(Table::kContentKey));
    return read_alternative_at(index, content->second, out, Surplus::ElementsInSequence, kIndices);
  }
  if (value.is_array()) {
    const auto& array = value.get_ref<const Json::array_t&>();
    if (array.empty()) return std::unexpected(config::invalid_length_text(0, tagged_type_text(Table::kName)));
    if (auto status = read_tag_element(array[0], Table::kVariantNames, index); !status) return status;
    if (array.size() == 1) return std::unexpected(config::invalid_length_text(1, tagged_type_text(Table::kName)));
    if (auto status = read_alternative_at(index, array[1], out, Surplus::FewerElementsInArray, kIndices); !status)
      return status;
    if (array.size() > 2) return std::unexpected(config::invalid_length_text(array.size(), "fewer elements in array"));
    return {};
  }
  return std::unexpected(invalid_type_text(value, tagged_type_text(Table::kName)));
}

}  // namespace read_detail

template <config::RecordType R>
ReadStatus read_record(const nlohmann::json& value, R& out, read_detail::Surplus surplus) {
  using read_detail::Json;
  constexpr std::size_t kCount = config::kFieldCount<R>;
  auto read_field = [&out](std::size_t index, const Json& element) {
    return config::visit_field_at<ReadStatus, R>(index, [&](const auto& f) { return read_value(element, f.get(out)); });
  };
  if (value.is_object()) {
    static constexpr auto kOptional = config::optional_fields<R>();
    static constexpr auto kKeys = config::field_keys<R>();
    std::array<bool, kCount> seen{};
    for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
      const std::size_t index = read_detail::field_index<R>(key);
      if (index == kCount) continue;
      if (seen[index]) return std::unexpected("duplicate field `" + std::string(kKeys[index]) + "`");
      seen[index] = true;
      if (auto status = read_field(index, element); !status) return status;
    }
    for (std::size_t i = 0; i < kCount; ++i)
      if (!seen[i] && !kOptional[i]) return std::unexpected(config::missing_field_text(kKeys[i]));
    return {};
  }
  if (value.is_array()) {
    const auto& array = value.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < kCount; ++i) {
      if (i == array.size())
        return std::unexpected(config::invalid_length_text(array.size(), config::record_length_text<R>()));
      if (auto status = read_field(i, array[i]); !status) return status;
    }
    if (array.size() > kCount) {
      return std::unexpected(config::invalid_length_text(
          array.size(), surplus == read_detail::Surplus::ElementsInSequence ? config::sequence_length_text(kCount)
                                                                            : std::string("fewer elements in array")));
    }
    return {};
  }
  return std::unexpected(read_detail::invalid_type_text(value, config::record_type_text<R>()));
}

template <class T>
ReadStatus read_value(const nlohmann::json& value, T& out) {
  using config::FieldKind;
  using read_detail::Json;
  constexpr FieldKind kind = config::kind_of<T>();
  if constexpr (kind == FieldKind::Code) {
    std::uint8_t code = 0;
    if (auto status = read_detail::read_u8(value, code); !status) return status;
    auto checked = config::enum_from_code<T>(code);
    if (!checked) return std::unexpected(std::move(checked.error()));
    out = *checked;
    return {};
  } else if constexpr (kind == FieldKind::U32) {
    return read_detail::read_u32(value, out);
  } else if constexpr (kind == FieldKind::I32) {
    return read_detail::read_i32(value, out);
  } else if constexpr (kind == FieldKind::F32) {
    return read_detail::read_f32(value, out);
  } else if constexpr (kind == FieldKind::Bool) {
    return read_detail::read_bool(value, out);
  } else if constexpr (kind == FieldKind::Text) {
    return read_detail::read_text(value, out);
  } else if constexpr (kind == FieldKind::Path) {
    return read_detail::read_path(value, out);
  } else if constexpr (kind == FieldKind::Color) {
    return read_detail::read_color(value, out);
  } else if constexpr (kind == FieldKind::Optional) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return read_value(value, out.emplace());
  } else if constexpr (kind == FieldKind::List) {
    if (!value.is_array()) return std::unexpected(read_detail::invalid_type_text(value, "a sequence"));
    const auto& array = value.get_ref<const Json::array_t&>();
    out.clear();
    out.reserve(array.size());
    for (const auto& element : array)
      if (auto status = read_value(element, out.emplace_back()); !status) return status;
    return {};
  } else if constexpr (kind == FieldKind::Set) {
    if (!value.is_array()) return std::unexpected(read_detail::invalid_type_text(value, "a sequence"));
    const auto& array = value.get_ref<const Json::array_t&>();
    out.clear();
    for (const auto& element : array) {
      std::string text;
      if (auto status = read_detail::read_text(element, text); !status) return status;
      out.insert(std::move(text));
    }
    return {};
  } else if constexpr (kind == FieldKind::Map) {
    if (!value.is_object()) return std::unexpected(read_detail::invalid_type_text(value, "a map"));
    const auto& object = value.get_ref<const Json::object_t&>();
    out.clear();
    out.reserve(object.size());
    for (const auto& [key_text, element] : object) {
      typename T::key_type key{};
      if (auto status = read_detail::read_key(key_text, key); !status) return status;
      if (auto status = read_value(element, out[std::move(key)]); !status) return status;
    }
    return {};
  } else if constexpr (kind == FieldKind::Record) {
    return read_record(value, out);
  } else if constexpr (kind == FieldKind::Tagged) {
    return read_detail::read_tagged(value, out);
  } else if constexpr (kind == FieldKind::Newtype) {
    return read_value(value, out.*config::NewtypeTable<T>::kMember);
  } else {
    static_assert(kind != FieldKind::Bytes, "byte strings have no JSON form");
    return {};
  }
}

// Reads one value of the configuration model. The error is Error::json whose source (a GeneralError)
// holds the reading error's message. For the readers that give "absent" on null, T is std::optional<…>.
template <class T>
Result<T> from_json_value(const nlohmann::json& value) {
  T out{};
  if (auto status = read_value(value, out); !status)
    return std::unexpected(Error::json(GeneralError(std::move(status.error()))));
  return out;
}

// The reader of every listed type is instantiated once, in codec/instances/; callers see a declaration.
#define TESSALY_JSON_READ(prefix, T) prefix template ReadStatus read_value<T>(const nlohmann::json&, T&);
#define TESSALY_JSON_READ_RECORD(prefix, R) \
  TESSALY_JSON_READ(prefix, R)              \
  prefix template ReadStatus read_record<R>(const nlohmann::json&, R&, read_detail::Surplus);
#define TESSALY_JSON_READ_INSTANCE(T) TESSALY_JSON_READ(, T)
#define TESSALY_JSON_READ_RECORD_INSTANCE(R) TESSALY_JSON_READ_RECORD(, R)
#define TESSALY_JSON_READ_EXTERN(T) TESSALY_JSON_READ(extern, T)
#define TESSALY_JSON_READ_RECORD_EXTERN(R) TESSALY_JSON_READ_RECORD(extern, R)
TESSALY_JSON_TYPES(TESSALY_JSON_READ_RECORD_EXTERN, TESSALY_JSON_READ_EXTERN)

}  // namespace tessaly::codec::json
