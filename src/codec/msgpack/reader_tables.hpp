#pragma once

// What the readers take from a record's field table beyond config/field_table.hpp.

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

#include "config/field_table.hpp"

namespace tessaly::codec::msgpack {

// Which fields may be left out of a record's map form.
template <config::RecordType R>
constexpr std::array<bool, config::kFieldCount<R>> optional_fields() {
  std::array<bool, config::kFieldCount<R>> flags{};
  std::size_t i = 0;
  config::for_each_field<R>([&](const auto& f) { flags[i++] = std::remove_cvref_t<decltype(f)>::kOptional; });
  return flags;
}

}  // namespace tessaly::codec::msgpack
