#pragma once

// Reading a page command's arguments. A reader that fails rejects the call with the framework's text
// ("invalid args `<key>` for command `<cmd>`: <reader's message>") and gives none.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/display.hpp"
#include "shell/bridge.hpp"

namespace tessaly::app {

void reject_argument(shell::Invocation& invocation, std::string_view key, std::string_view message);

// The value under `key`, or a rejection when the page gave none.
const nlohmann::json* argument(shell::Invocation& invocation, std::string_view key);

// `displayKind`: "Monitor" or "Window".
std::optional<DisplayKind> read_display_kind(shell::Invocation& invocation);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
// `point`: {x, y} in 32-bit integers.
std::optional<Point> read_point(shell::Invocation& invocation);

std::optional<bool> read_bool(shell::Invocation& invocation, std::string_view key);
std::optional<std::uint32_t> read_u32(shell::Invocation& invocation, std::string_view key);

}  // namespace tessaly::app
