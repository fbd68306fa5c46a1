#pragma once

// The page application's built files, embedded in the executable for the asset scheme to serve.

#include <cstdint>
#include <span>
#include <string_view>

namespace tessaly::web_assets {

struct Asset {
  /// Path below the site root, '/'-separated, without a leading '/' ("index.html", "assets/x.js").
  std::string_view path;
  std::span<const std::uint8_t> bytes;
  std::string_view mime_type;
};

/// Every asset, sorted by path.
std::span<const Asset> all_assets();

/// The asset at a path (a leading '/' is ignored), or nullptr when there is none.
const Asset* find_asset(std::string_view path);

}  // namespace tessaly::web_assets
