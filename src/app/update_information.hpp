#pragma once

// The update information request: a POST to the maker's web server whose answer, a JSON array of released
// versions with their feature notes, is checked and handed to the page in its own member names.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessaly::app {

// The maker's web server; tests point the request at a loopback server instead.
inline constexpr std::string_view kUpdateServerUrl = "https://tessaly.app";
inline constexpr std::string_view kAvailableUpdatesInfoPath = "/site/wp-json/tessaly/available_updates_info";

// The page's update check: where it asks, and whether it asks at all. Off, the check answers that there is
// no newer version (the page shows no banner) and sends nothing.
struct UpdateCheck {
  std::string server = std::string(kUpdateServerUrl);
  bool enabled = true;
};

// The check as this build has it: on, unless built with the CMake option TESSALY_UPDATE_CHECK off, as the
// Debian package is (its updates come from the package manager).
UpdateCheck built_update_check();

// The page's form of a body from the server, or the reader's message ("duplicate field `version`", …).
std::expected<nlohmann::json, std::string> read_available_updates_info(std::string_view body);

// One request to `server` (scheme, host and port); the HTTP client's and the status's errors as `Error`.
Result<nlohmann::json> request_available_updates_info(const std::string& server);

}  // namespace tessaly::app
