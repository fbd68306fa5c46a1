/*
 * Defines the command line and prints the monitor and window listings. parse_args() screens the
 * raw arguments for cases CLI11 would treat differently, then lets CLI11 fill an Args and returns
 * its output as text instead of printing it. Display values stay strings in Args until
 * parse_monitor_id() or parse_window_id() reads them, which checks their form only; whether the
 * display exists is not asked here. The listings gather rows from the platform layer and share
 * print_table(), and the indices and IDs they show are in a form the two value parsers accept.
 */
#include "app/cli.hpp"

#include <charconv>
#include <cstdint>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "codec/utf8.hpp"
#include "platform/monitors.hpp"
#include "platform/windows.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kAbout =
    "Tessaly \xE2\x80\x94 Automatic and highly configurable censorship of suggestive content in monitors and "
    "windows.";
constexpr std::string_view kVersion = "1.4.1";

// Digits of `base` with one optional leading "+", at least one digit, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
  // std::from_chars takes no "+", so one is removed here; a second one makes the parse fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end must be reached as well: "12a" stops at the "a" and is refused rather than read as 12.
  // For a 32-bit type 4294967296 sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The Windows-style text of a platform failure: the message and the code, as the listings print it.
std::string platform_failure_text(const Error& error) {
  if (const auto* platform = error.source_as<PlatformError>()) return platform->display_text();
  // An error that has no PlatformError as its source is shown with its whole chain.
  return error_chain_text(error);
}

// Counts the bytes that do not continue a UTF-8 sequence: "é" is 0xC3 0xA9, and only 0xC3 counts,
// giving 1. This is a count of code points, not of screen columns.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes trailing characters with the Unicode White_Space property.
void trim_end(std::string& line) {
  while (!line.empty()) {
    // Steps back over continuation bytes to the lead byte of the last character, so that a
    // character is tested and removed as a whole.
    std::size_t start = line.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    const auto lead = static_cast<unsigned char>(line[start]);
    char32_t c = lead;
    const std::size_t n = line.size() - start;
    if (n == 2) c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(line[start + 1]) & 0x3Fu);
    // For U+3000, bytes E3 80 80, the lead gives 3 << 12 and the other two add 0, which is 0x3000
    // and counts as white space.
    if (n == 3)
      c = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(line[start + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(line[start + 2]) & 0x3Fu);
    if (n == 4) c = 0x10000;  // no white space up there
    if (!is_white_space(c)) return;
    line.resize(start);
  }
}

}  // namespace

// The order of the steps matters: UTF-8 is checked first, since later messages quote the
// arguments, then flags with values are refused, and only then does CLI11 see the rest.
std::expected<Args, ParseStop> parse_args(const std::vector<std::string>& argv) {
  // Index 0 is the program path, so the position in the message is 1 for the first real argument.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!codec::is_valid_utf8(argv[i]))
      return std::unexpected(ParseStop{
          2,
          fmt::format("The argument at position {} is not valid UTF-8\nRun with --help for more information.\n", i)});
  }

  // CLI11 reads "--exit=no" as a flag override and starts the program anyway; a flag takes no value.
  for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    for (const std::string_view flag :
         {"--background", "--exit", "--list-monitors", "--list-windows", "--no-update-check"}) {
      // "--exit=no" has "=" right after the flag's six characters and is refused; "--exits" has an
      // "s" there and is left for CLI11 to judge. The size test keeps the index inside the string.
      if (argv[i].starts_with(flag) && argv[i].size() > flag.size() && argv[i][flag.size()] == '=')
        return std::unexpected(ParseStop{
            2,
            fmt::format("{} takes no value: {}\nRun with --help for more information.\n", flag, app::quoted(argv[i]))});
    }
  }

  Args args;
  // CLI11 holds references to these strings and to the fields of `args` and writes to them during
  // parse(), so they must outlive it.
  std::string monitor, window;
  CLI::App cli{std::string(kAbout), "tessaly"};
  cli.set_version_flag("-V,--version", std::string(kVersion));
  auto* group = cli.add_option_group("Args");
  auto* monitor_option = group->add_option("-m,--monitor", monitor, "Launch app and start an instance on a monitor")
                             ->type_name("ID or INDEX");
  auto* window_option =
      group->add_option("-w,--window", window, "Launch app and start an instance on a window")->type_name("ID");
  // Giving both options is a usage error; later code relies on at most one of them being set.
  monitor_option->excludes(window_option);
  window_option->excludes(monitor_option);
  std::vector<CLI::Option*> options = {monitor_option, window_option};
  options.push_back(group->add_flag("-b,--background", args.background, "Launch app without any visible UI"));
  options.push_back(group->add_flag("-x,--exit", args.exit, "Exit app if already running"));
  options.push_back(group->add_flag("--list-monitors", args.list_monitors, "List available monitors"));
  options.push_back(group->add_flag("--list-windows", args.list_windows, "List available windows"));
  options.push_back(group->add_flag("--no-update-check", args.no_update_check,
                                    "Do not ask the maker's server for newer versions in this run"));
  // CLI11 takes the last of a repeated flag and reports a repeated option with its own exit code.
  for (auto* option : options) option->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // CLI11 reads "--monitor=" as a missing value; it is an empty one.
  std::vector<std::string> rest;
  // CLI11's vector overload takes arguments from the back, so they are added last to first. The
  // loop stops before index 0, the program path.
  for (std::size_t i = argv.size(); i-- > 1;) {
    if (argv[i] == "--monitor=" || argv[i] == "--window=") {
      // The value goes in before its option because the list is reversed: "--monitor=" becomes ""
      // and then "--monitor", which CLI11 reads as the option followed by an empty value.
      rest.emplace_back();
      rest.push_back(argv[i].substr(0, argv[i].size() - 1));
    } else {
      rest.push_back(argv[i]);
    }
  }
  try {
    cli.parse(std::move(rest));
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // exit() only writes to the two streams and returns a code; it does not end the process. Help
    // and version give 0, and every other code becomes 2.
    const int code = cli.exit(e, out, err);
    return std::unexpected(code == 0 ? ParseStop{0, out.str()} : ParseStop{2, err.str()});
  }
  // The count tells an option given with an empty value from one not given, which the string alone
  // cannot.
  if (monitor_option->count() > 0) args.monitor = monitor;
  if (window_option->count() > 0) args.window = window;
  return args;
}

// The prefix picks the base: "0x00B112" gives 45330, while "B112" is read as decimal and refused.
// "0x" with no digits is refused too. Values above 32 bits pass here and fail in the window
// lookup.
std::expected<StartupDisplay, std::string> parse_window_id(std::string_view text) {
  std::optional<std::uint64_t> value;
  if (text.size() >= 2 && (text.starts_with("0x") || text.starts_with("0X"))) {
    value = parse_unsigned<std::uint64_t>(text.substr(2), 16);
    if (!value)
      return std::unexpected(fmt::format("--window: invalid hex value {} (expected e.g. 0x00B112)", app::quoted(text)));
  } else {
    value = parse_unsigned<std::uint64_t>(text, 10);
    if (!value)
      return std::unexpected(fmt::format("--window: invalid value {} (expected hex 0x\xE2\x80\xA6 or decimal integer)",
                                         app::quoted(text)));
  }
  if (*value == 0) return std::unexpected(std::string("--window ID must be non-zero"));
  return WindowId{*value};
}

// Whatever does not read as a 32-bit number is taken as a device name: "2" is an index, "DP-1" a
// name, and so are "4294967296" and an empty text. Only 0 is an error.
std::expected<StartupDisplay, std::string> parse_monitor_id(std::string_view text) {
  if (auto index = parse_unsigned<std::uint32_t>(text, 10)) {
    if (*index == 0) return std::unexpected(std::string("--monitor indices are 1-based; 0 is not valid"));
    return MonitorIndex{*index};
  }
  return MonitorDeviceName{std::string(text)};
}

// An error means a bad value; a success holding an empty optional means that no display was asked
// for.
std::expected<std::optional<StartupDisplay>, std::string> startup_display_of(const Args& args) {
  if (args.monitor) {
    auto display = parse_monitor_id(*args.monitor);
    if (!display) return std::unexpected(std::move(display).error());
    return std::optional<StartupDisplay>(std::move(*display));
  }
  if (args.window) {
    auto display = parse_window_id(*args.window);
    if (!display) return std::unexpected(std::move(display).error());
    return std::optional<StartupDisplay>(std::move(*display));
  }
  return std::optional<StartupDisplay>();
}

// The headers fix the number of columns; cells beyond them are neither measured nor printed.
void print_table(std::FILE* out, const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& header : headers) widths.push_back(char_count(header));
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], char_count(row[i]));
  auto print_line = [&](const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      if (i > 0) line += "  ";
      line += cells[i];
      // Every printed cell was measured above, so the difference cannot go below zero. Under
      // "PRIMARY", 7 characters wide, a "*" gets 6 blanks.
      line.append(widths[i] - char_count(cells[i]), ' ');
    }
    // Takes off the padding of the last column and of empty cells at the end of the line.
    trim_end(line);
    line += '\n';
    std::fputs(line.c_str(), out);
  };
  print_line(headers);
  for (const auto& row : rows) print_line(row);
}

// 45330 becomes "0x0000B112", which parse_window_id() reads back to the same value.
std::string window_id_text(std::uint64_t id) { return fmt::format("0x{:08X}", id); }

int print_monitor_list(platform::Connection& c, std::FILE* out, std::FILE* err) {
  auto monitors = platform::enumerate_monitors(c);
  if (!monitors) {
    fmt::print(err, "Failed to enumerate monitors: {}\n", platform_failure_text(monitors.error()));
    return 2;
  }
  std::vector<std::vector<std::string>> rows;
  std::size_t index = 0;
  for (const auto& m : *monitors) {
    // Counts from 1 in enumeration order, the numbering `--monitor` uses, so an index stays good
    // only while that order does.
    rows.push_back({std::to_string(++index), m.is_primary ? "*" : "", fmt::format("{}x{}", m.width, m.height),
                    m.device_name, m.friendly_name.value_or("")});
  }
  print_table(out, {"INDEX", "PRIMARY", "RESOLUTION", "ID", "NAME"}, rows);
  return 0;
}

int print_window_list(platform::Connection& c, std::FILE* out, std::FILE* err) {
  auto windows = platform::enumerate_windows(c);
  if (!windows) {
    fmt::print(err, "Failed to enumerate windows: {}\n", platform_failure_text(windows.error()));
    return 2;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& window : *windows) {
    auto title = platform::window_title(c, window);
    // Windows whose title is empty or cannot be read are left out; a missing application name
    // below only leaves its cell blank.
    if (!title || title->empty()) continue;
    auto app = platform::window_app_name(c, window);
    rows.push_back({window_id_text(window.id), app ? *app : "", *title});
  }
  print_table(out, {"ID", "APP", "TITLE"}, rows);
  return 0;
}

}  // namespace tessaly::app
