#pragma once

// Every number of a configuration record, found through its field table: a setting is named by its path
// of wire keys ("wallOfText.lineHeight"), and nothing lists the numeric settings by hand.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "config/field_table.hpp"

namespace tessaly::config {

namespace detail {

template <class T, class F>
void numbers_of(T& value, std::string& path, F& f) {
  using V = std::remove_const_t<T>;
  constexpr FieldKind kind = kind_of<V>();
  if constexpr (kind == FieldKind::F32 || kind == FieldKind::U32 || kind == FieldKind::I32) {
    f(std::as_const(path), value);
  } else if constexpr (kind == FieldKind::Optional) {
    if (value) numbers_of(*value, path, f);
  } else if constexpr (kind == FieldKind::List) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::size_t n = path.size();
      path += '[' + std::to_string(i) + ']';
      numbers_of(value[i], path, f);
      path.resize(n);
    }
  } else if constexpr (kind == FieldKind::Record) {
    for_each_field<V>([&](const auto& field) {
      const std::size_t n = path.size();
      if (!path.empty()) path += '.';
      path += field.key;
      numbers_of(field.get(value), path, f);
      path.resize(n);
    });
  } else if constexpr (kind == FieldKind::Tagged) {
    // The chosen alternative's numbers, under the member's own name.
    std::visit([&](auto& alternative) { numbers_of(alternative, path, f); }, value);
  } else if constexpr (kind == FieldKind::Newtype) {
    numbers_of(value.*NewtypeTable<V>::kMember, path, f);
  }
}

}  // namespace detail

// Calls f(path, number) for every f32, u32 and i32 inside `record`: its own members, and those of nested
// records, present optionals, list elements ("colorPool[0].weight") and chosen alternatives. `number` is a
// reference, const when `record` is.
template <class R, class F>
void for_each_number(R& record, F&& f) {
  std::string path;
  detail::numbers_of(record, path, f);
}

}  // namespace tessaly::config
