#pragma once

// What the command line asks of the application besides the listings.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessaly::app {

struct MonitorIndex {
  std::uint32_t value = 0;  // counted from 1 in the monitor listing's order
  friend bool operator==(const MonitorIndex&, const MonitorIndex&) = default;
};
struct MonitorDeviceName {
  std::string value;  // compared without regard to ASCII case
  friend bool operator==(const MonitorDeviceName&, const MonitorDeviceName&) = default;
};
struct WindowId {
  std::uint64_t value = 0;  // an XID; never 0
  friend bool operator==(const WindowId&, const WindowId&) = default;
};
using StartupDisplay = std::variant<MonitorIndex, MonitorDeviceName, WindowId>;

struct StartupCommand {
  std::optional<StartupDisplay> display;
  bool background = false;
  bool exit = false;
  friend bool operator==(const StartupCommand&, const StartupCommand&) = default;
};

// `StartupCommand { display: Some(MonitorIndex(2)), background: false, exit: false }`.
std::string startup_command_debug(const StartupCommand& command);

// A text between double quotes with backslash escapes: \" \\ \t \r \n \0, and \u{hex} for every other
// control character.
std::string quoted(std::string_view text);

}  // namespace tessaly::app
