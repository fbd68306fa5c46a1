#pragma once

// The asset scheme: pages are served from the embedded table at `tessaly://localhost/`.

#include <span>
#include <string_view>

#include "core/error.hpp"
#include "web_assets/web_assets.hpp"

namespace tessaly::shell {

// The asset a `tessaly:` URI names: the table's file at its path (query and fragment ignored), else
// index.html, so that every route of the page application loads the application. A host other than
// "localhost", another scheme or an unparsable URI is an error.
Result<const web_assets::Asset*> resolve_asset(std::string_view uri, std::span<const web_assets::Asset> assets);

}  // namespace tessaly::shell
