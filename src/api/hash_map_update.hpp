#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tessaly::api {

// What a pack message changes in one kind's collection: records to store under their names, and names
// whose records go away (a name listed twice counts once).
template <class T>
struct HashMapUpdate {
  std::unordered_map<std::string, T> added;
  std::unordered_set<std::string> removed;
  friend bool operator==(const HashMapUpdate&, const HashMapUpdate&) = default;
};

}  // namespace tessaly::api
