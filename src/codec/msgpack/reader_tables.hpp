#pragma once

// What the readers take from a record's field table beyond config/field_table.hpp.

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

#include "config/field_table.hpp"

namespace tessaly::codec::msgpack {

// The expected text of a record's invalid-length error: "struct Keybind with 2 elements", and "element"
// for a record of one field ("struct GradientColor with 1 element").
template <config::RecordType R>
std::string record_length_text() {
  constexpr std::size_t n = config::kFieldCount<R>;
  return config::record_type_text<R>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Which fields may be left out of a record's map form.
template <config::RecordType R>
constexpr std::array<bool, config::kFieldCount<R>> optional_fields() {
  std::array<bool, config::kFieldCount<R>> flags{};
  std::size_t i = 0;
  config::for_each_field<R>([&](const auto& f) { flags[i++] = std::remove_cvref_t<decltype(f)>::kOptional; });
  return flags;
}

}  // namespace tessaly::codec::msgpack
