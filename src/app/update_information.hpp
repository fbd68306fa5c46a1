#pragma once

// The update information request: a POST to the maker's web server whose answer, a JSON array of released
// versions with their feature notes, is checked and handed to the page in its own member names.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessaly::app {

// The maker's web server; tests point the request at a loopback server instead.
inline constexpr std::string_view kUpdateServerUrl = "https://tessaly.app";
inline constexpr std::string_view kAvailableUpdatesInfoPath = "/site/wp-json/tessaly/available_updates_info";

// The page's update check: where it asks, and whether it asks at all. Off, the check answers that there is
// no newer version (the page shows no banner) and sends nothing; `off_because` says why, for the log.
struct UpdateCheck {
  std::string server = std::string(kUpdateServerUrl);
  bool enabled = true;
  std::string off_because{};
};

// The check as this build has it: on, unless built with the CMake option TESSALY_UPDATE_CHECK off, as the
// Debian package is (its updates come from the package manager).
UpdateCheck built_update_check();

// The environment variable that turns the check off at run time, and the option that does so for one start.
// A persistent setting cannot hold it: the state file's records are arrays of fixed length, which older
// copies refuse whole when they hold one element more.
inline constexpr std::string_view kUpdateCheckVariable = "TESSALY_UPDATE_CHECK";
inline constexpr std::string_view kNoUpdateCheckOption = "--no-update-check";

// The check of this start: the build's, turned off by the option (`no_update_check_option`) or by the
// variable's value (`variable`, when set): "0", "off", "no" or "false" turn it off, "1", "on", "yes" or
// "true" leave it as built, any other value turns it off too (the check sends something; a value not
// understood is taken for a no) with one WARN. Neither turns on a check the build left out.
UpdateCheck runtime_update_check(UpdateCheck built, bool no_update_check_option,
                                 std::optional<std::string_view> variable);

// The page's form of a body from the server, or the reader's message ("duplicate field `version`", …).
std::expected<nlohmann::json, std::string> read_available_updates_info(std::string_view body);

// One request to `server` (scheme, host and port); the HTTP client's and the status's errors as `Error`.
Result<nlohmann::json> request_available_updates_info(const std::string& server);

}  // namespace tessaly::app
