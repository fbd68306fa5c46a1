/*
 * Finds an embedded asset by binary search, which relies on the table being sorted by path.
 */
#include "web_assets/web_assets.hpp"

#include <algorithm>

namespace tessaly::web_assets {

const Asset* find_asset(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto assets = all_assets();
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound may stop at a longer path ("index.htm" lands on "index.html"), hence the equality
  // check.
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace tessaly::web_assets
