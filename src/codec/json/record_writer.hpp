#pragma once

// Writes any value of the configuration model as the page's JSON, driven by the field tables: a record
// is an object of its members in declared order; an absent optional member is null, except in partial
// records, which leave it out; codes are numbers; numeric map keys are decimal texts; colours are their
// text; a tagged value is {"tag":…,"content":…}; a wrapper is its member alone. Only a path that is not
// UTF-8 fails; what was written stays in the buffer for the caller to discard.

#include <string>
#include <variant>

#include <fmt/format.h>

#include "codec/json/writer.hpp"
#include "codec/record_types.hpp"
#include "codec/utf8.hpp"
#include "core/error.hpp"

namespace tessaly::codec::json {

// "path contains invalid UTF-8 characters"
Error invalid_path_error();

template <class T>
Result<void> write_value(std::string& out, const T& value);

namespace detail {

template <class K>
void write_map_key(std::string& out, const K& key) {
  constexpr config::FieldKind kind = config::map_key_kind<K>();
  if constexpr (kind == config::FieldKind::Text)
    append_escaped(out, key);
  else if constexpr (kind == config::FieldKind::Code)
    fmt::format_to(std::back_inserter(out), "\"{}\"", config::enum_code(key));
  else
    fmt::format_to(std::back_inserter(out), "\"{}\"", key);
}

}  // namespace detail

template <config::RecordType R>
Result<void> write_record(std::string& out, const R& record) {
  out.push_back('{');
  bool first = true;
  Result<void> result;
  config::all_fields<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    const auto& value = f.get(record);
    if constexpr (config::is_partial_record<R>() && F::kOptional) {
      if (!value) return true;
    }
    if (!first) out.push_back(',');
    first = false;
    append_escaped(out, f.key);
    out.push_back(':');
    result = write_value(out, value);
    return result.has_value();
  });
  if (!result) return result;
  out.push_back('}');
  return {};
}

template <class T>
Result<void> write_value(std::string& out, const T& value) {
  using config::FieldKind;
  constexpr FieldKind kind = config::kind_of<T>();
  if constexpr (kind == FieldKind::Code) {
    fmt::format_to(std::back_inserter(out), "{}", config::enum_code(value));
  } else if constexpr (kind == FieldKind::U32 || kind == FieldKind::I32) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (kind == FieldKind::F32) {
    append_f32(out, value);
  } else if constexpr (kind == FieldKind::Bool) {
    out.append(value ? "true" : "false");
  } else if constexpr (kind == FieldKind::Text) {
    append_escaped(out, value);
  } else if constexpr (kind == FieldKind::Path) {
    if (!is_valid_utf8(value.native())) return std::unexpected(invalid_path_error());
    append_escaped(out, value.native());
  } else if constexpr (kind == FieldKind::Color) {
    append_escaped(out, config::color_to_hex_string(value));
  } else if constexpr (kind == FieldKind::Optional) {
    if (!value) {
      out.append("null");
      return {};
    }
    return write_value(out, *value);
  } else if constexpr (kind == FieldKind::List || kind == FieldKind::Set) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      TESSALY_TRY(write_value(out, element));
    }
    out.push_back(']');
  } else if constexpr (kind == FieldKind::Map) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) out.push_back(',');
      first = false;
      detail::write_map_key(out, key);
      out.push_back(':');
      TESSALY_TRY(write_value(out, element));
    }
    out.push_back('}');
  } else if constexpr (kind == FieldKind::Record) {
    return write_record(out, value);
  } else if constexpr (kind == FieldKind::Tagged) {
    using Table = config::TaggedTable<T>;
    out.push_back('{');
    append_escaped(out, Table::kTagKey);
    out.push_back(':');
    append_escaped(out, Table::kVariantNames[value.index()]);
    out.push_back(',');
    append_escaped(out, Table::kContentKey);
    out.push_back(':');
    TESSALY_TRY(std::visit([&](const auto& content) { return write_value(out, content); }, value));
    out.push_back('}');
  } else if constexpr (kind == FieldKind::Newtype) {
    return write_value(out, value.*config::NewtypeTable<T>::kMember);
  } else {
    static_assert(kind != FieldKind::Bytes, "byte strings have no JSON form");
  }
  return {};
}

// The answer of `get_state`: the whole persisted state.
Result<std::string> write_state_json(const config::PersistentState& state);
// The payload of `state_set`: the members the change holds, at every level.
Result<std::string> write_partial_state_json(const config::PartialPersistentState& state);
// The answer of `get_default_configs`: the 35 defaults under their names.
Result<std::string> write_default_configs_json(const config::DefaultConfigs& defaults);
// The payload of `keybind_recorded`.
std::string write_keybind_json(const config::Keybind& keybind);

// The writer of every listed type is instantiated once, in codec/instances/; callers see a declaration.
#define TESSALY_JSON_WRITE(prefix, T) prefix template Result<void> write_value<T>(std::string&, const T&);
#define TESSALY_JSON_WRITE_RECORD(prefix, R) \
  TESSALY_JSON_WRITE(prefix, R) prefix template Result<void> write_record<R>(std::string&, const R&);
#define TESSALY_JSON_WRITE_INSTANCE(T) TESSALY_JSON_WRITE(, T)
#define TESSALY_JSON_WRITE_RECORD_INSTANCE(R) TESSALY_JSON_WRITE_RECORD(, R)
#define TESSALY_JSON_WRITE_EXTERN(T) TESSALY_JSON_WRITE(extern, T)
#define TESSALY_JSON_WRITE_RECORD_EXTERN(R) TESSALY_JSON_WRITE_RECORD(extern, R)
TESSALY_JSON_TYPES(TESSALY_JSON_WRITE_RECORD_EXTERN, TESSALY_JSON_WRITE_EXTERN)

}  // namespace tessaly::codec::json
