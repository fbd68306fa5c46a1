#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "config/field_table.hpp"

namespace tessaly::config {

// What a pack message changes in one kind's collection: records to store under their names, and names
// whose records go away (a name listed twice counts once).
template <class T>
struct HashMapUpdate {
  std::unordered_map<std::string, T> added;
  std::unordered_set<std::string> removed;
  friend bool operator==(const HashMapUpdate&, const HashMapUpdate&) = default;
};

template <class T>
struct RecordTable<HashMapUpdate<T>> {
  using R = HashMapUpdate<T>;
  static constexpr std::string_view kName = "HashMapUpdate";
  static constexpr auto kFields = std::tuple{field("added", &R::added), field("removed", &R::removed)};
};

}  // namespace tessaly::config
