#pragma once

// Field tables: one compile-time table per record, the single description of its wire form.
//
// Every record of the configuration model (config/*_records.hpp) specialises `RecordTable<R>` right after
// its definition:
//
//   template <> struct RecordTable<CensorStrokeConfig> {
//     static constexpr std::string_view kName = "CensorStrokeConfig";
//     static constexpr auto kFields = std::tuple{field("size", &CensorStrokeConfig::size),
//                                                field("color", &CensorStrokeConfig::color)};
//   };
//
// A field's position in `kFields` is its array-form position and its declared order; `key` is its wire
// key in map form and in JSON, spelled exactly; its value kind and optionality follow from the member's
// C++ type (`kind_of<T>()` below), so the table cannot disagree with the struct. Partial records (every
// member optional, absent members left out of JSON) set `kPartial = true`.
//
// How the code uses the tables:
// - Writers (codec/msgpack/record_writer.hpp, codec/json/record_writer.hpp) walk `kFields` in order
//   with `for_each_field` and dispatch on each member's type; there is no per-record writer code.
// - Readers (MessagePack direct, MessagePack buffered, JSON partial) are meant to be one engine driven by
//   the same tables: array form reads element i into field i; map form matches a key against
//   `field_keys<R>()` (or an unsigned integer key against the position), rejects a repeated field by its
//   position, and after the last entry reports the first required field (`kOptional == false`) left
//   unset; the expected texts come from `record_type_text<R>()` and `record_length_text<R>()`. Each
//   member's value reader is chosen from `kind_of<T>()` and, recursively, from the element, key and
//   alternative types of the member (`OptionalInner`, `std::vector::value_type`, map `key_type` and
//   `mapped_type`, `TaggedTable::kVariantNames`, `NewtypeTable::kMember`). Checks that belong to one
//   field only (an enumeration's codes) come from the member's type too (`EnumCodes<E>`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "config/enums.hpp"

namespace tessaly::config {

struct Color;

// A byte string: the bytes of a font file or of a sticker image (MessagePack bin).
using Bytes = std::vector<std::byte>;

// Specialised once per record; see the note above.
template <class R>
struct RecordTable;
// A choice written as the two-field record {tag: the alternative's name, content: its value}.
// Specialised with kName, kTagKey, kContentKey and kVariantNames (one per alternative, in order).
template <class T>
struct TaggedTable;
// A one-member wrapper written as the member alone. Specialised with kName and kMember.
template <class T>
struct NewtypeTable;

enum class FieldKind : std::uint8_t {
  Code,  // an enumeration held as its 8-bit code (EnumCodes<E> lists the valid ones)
  U32,
  I32,
  F32,
  Bool,
  Text,      // std::string, UTF-8
  Path,      // std::filesystem::path, written as its text; must be valid UTF-8 to be written
  Color,     // a Color, written as its colour text
  Bytes,     // Bytes
  Optional,  // std::optional<T>: nil / null when absent
  List,      // std::vector<T>, in order
  Set,       // std::unordered_set<std::string>, written as a list in its own order
  Map,       // std::unordered_map<K, V> with K a code, a u32 or text
  Record,    // a nested record with its own RecordTable
  Tagged,    // a std::variant with a TaggedTable
  Newtype,   // a wrapper with a NewtypeTable
};

template <class T>
concept RecordType = requires {
  RecordTable<T>::kName;
  RecordTable<T>::kFields;
};
template <class T>
concept TaggedType = requires {
  TaggedTable<T>::kVariantNames;
};
template <class T>
concept NewtypeType = requires {
  NewtypeTable<T>::kMember;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
using OptionalInner = typename IsOptional<T>::Inner;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::unordered_map<K, V>> : std::true_type {};

template <class T>
consteval FieldKind kind_of() {
  if constexpr (CodedEnum<T>)
    return FieldKind::Code;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return FieldKind::U32;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return FieldKind::I32;
  else if constexpr (std::is_same_v<T, float>)
    return FieldKind::F32;
  else if constexpr (std::is_same_v<T, bool>)
    return FieldKind::Bool;
  else if constexpr (std::is_same_v<T, std::string>)
    return FieldKind::Text;
  else if constexpr (std::is_same_v<T, std::filesystem::path>)
    return FieldKind::Path;
  else if constexpr (std::is_same_v<T, Color>)
    return FieldKind::Color;
  else if constexpr (std::is_same_v<T, Bytes>)
    return FieldKind::Bytes;
  else if constexpr (IsOptional<T>::value)
    return FieldKind::Optional;
  else if constexpr (IsVector<T>::value)
    return FieldKind::List;
  else if constexpr (std::is_same_v<T, std::unordered_set<std::string>>)
    return FieldKind::Set;
  else if constexpr (IsMap<T>::value)
    return FieldKind::Map;
  else if constexpr (RecordType<T>)
    return FieldKind::Record;
  else if constexpr (TaggedType<T>)
    return FieldKind::Tagged;
  else if constexpr (NewtypeType<T>)
    return FieldKind::Newtype;
  else
    static_assert(sizeof(T) == 0, "a member type the field tables do not know");
}

// Map keys are codes, u32 identifiers or texts.
template <class K>
consteval FieldKind map_key_kind() {
  constexpr FieldKind kind = kind_of<K>();
  static_assert(kind == FieldKind::Code || kind == FieldKind::U32 || kind == FieldKind::Text,
                "map keys are codes, u32 or text");
  return kind;
}

template <class Owner, class T>
struct Field {
  using OwnerType = Owner;
  using ValueType = T;
  static constexpr FieldKind kKind = kind_of<T>();
  static constexpr bool kOptional = kKind == FieldKind::Optional;

  std::string_view key;
  T Owner::*member;

  constexpr const T& get(const Owner& owner) const { return owner.*member; }
  constexpr T& get(Owner& owner) const { return owner.*member; }
};

template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view key, T Owner::*member) {
  return {key, member};
}

// A member that `Owner` inherits, named as a member of `Owner`, so that a field listed in Owner's table
// has Owner as its owner: field("censorKind", member_of<R>(&R::censor_kind)).
template <class Owner, class Base, class T>
requires std::is_base_of_v<Base, Owner>
constexpr T Owner::*member_of(T Base::*member) { return member; }

template <RecordType R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(RecordTable<R>::kFields)>>;

template <RecordType R>
constexpr bool is_partial_record() {
  if constexpr (requires { RecordTable<R>::kPartial; })
    return RecordTable<R>::kPartial;
  else
    return false;
}

// Calls f(field) for every field in declared order.
template <RecordType R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fields) { (f(fields), ...); }, RecordTable<R>::kFields);
}

// Calls f(field) in order while it returns true; gives false when one returned false.
template <RecordType R, class F>
constexpr bool all_fields(F&& f) {
  return std::apply([&](const auto&... fields) { return (f(fields) && ...); }, RecordTable<R>::kFields);
}

// Calls f(field) for the field at `index` (declared order) and gives what it returns; a default `Result`
// when `index` is past the last field. Both reading engines choose a field by key or position through it.
template <class Result, RecordType R, class F>
constexpr Result visit_field_at(std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Result result{};
    (void)((index == I && (result = f(std::get<I>(RecordTable<R>::kFields)), true)) || ...);
    return result;
  }
  (std::make_index_sequence<kFieldCount<R>>());
}

// Which fields may be left out of a record's map form.
template <RecordType R>
constexpr std::array<bool, kFieldCount<R>> optional_fields() {
  std::array<bool, kFieldCount<R>> flags{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) { flags[i++] = std::remove_cvref_t<decltype(f)>::kOptional; });
  return flags;
}

template <RecordType R>
constexpr std::array<std::string_view, kFieldCount<R>> field_keys() {
  std::array<std::string_view, kFieldCount<R>> keys{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) { keys[i++] = f.key; });
  return keys;
}

template <RecordType R>
constexpr std::array<FieldKind, kFieldCount<R>> field_kinds() {
  std::array<FieldKind, kFieldCount<R>> kinds{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) { kinds[i++] = std::remove_cvref_t<decltype(f)>::kKind; });
  return kinds;
}

// "1 element", "2 elements": the singular for one.
inline std::string elements_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// The readers' expected texts: "struct InstancesConfig" and "struct InstancesConfig with 2 elements".
template <RecordType R>
std::string record_type_text() {
  return std::string("struct ").append(RecordTable<R>::kName);
}
template <RecordType R>
std::string record_length_text() {
  return record_type_text<R>() + " with " + elements_text(kFieldCount<R>);
}

// The expected text of surplus elements: "1 element in sequence", "2 elements in sequence".
inline std::string sequence_length_text(std::size_t count) { return elements_text(count) + " in sequence"; }

}  // namespace tessaly::config
