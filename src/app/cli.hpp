#pragma once

// The command line: its definition, the two display value parsers and the two listings. Shared by the
// program's entry and by the running copy, which reads a second start's forwarded arguments.

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup_command.hpp"
#include "platform/x11.hpp"

namespace tessaly::app {

inline constexpr std::string_view kCliLogTarget = "tessaly_lib::cli";

struct Args {
  std::optional<std::string> monitor;
  std::optional<std::string> window;
  bool background = false;
  bool exit = false;
  bool list_monitors = false;
  bool list_windows = false;
  bool no_update_check = false;
};

// Why the parser gave no `Args`: help and version (exit code 0, text for standard output) or a usage
// error (exit code 2, text for standard error).
struct ParseStop {
  int exit_code = 2;
  std::string text;
};

// Parses `argv` (the program path first) without printing or exiting. A repeated option or flag and an
// argument that is not UTF-8 are usage errors.
std::expected<Args, ParseStop> parse_args(const std::vector<std::string>& argv);

std::expected<StartupDisplay, std::string> parse_window_id(std::string_view text);
std::expected<StartupDisplay, std::string> parse_monitor_id(std::string_view text);

// The display of `args` (`--monitor` before `--window`), or the value parser's message.
std::expected<std::optional<StartupDisplay>, std::string> startup_display_of(const Args& args);

// Columns as wide as their widest cell in characters, two blanks apart, trailing white space removed.
void print_table(std::FILE* out, const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows);

// Exit code 0 (printed to `out`) or 2 (the failure written to `err`).
int print_monitor_list(platform::Connection& c, std::FILE* out, std::FILE* err);
int print_window_list(platform::Connection& c, std::FILE* out, std::FILE* err);

// The X11 window ID as listed: "0x" and at least 8 upper-case hexadecimal digits.
std::string window_id_text(std::uint64_t id);

}  // namespace tessaly::app
