/*
 * Runs command lines through the parser and checks what comes out: the parsed values, or a stop
 * with an exit code and the text to print. The parser keeps window and monitor values as plain
 * text, so what such a value means is tested apart from it, through the two functions that turn
 * text into a display. The remaining tests compare whole strings: the debug form of a startup
 * command, the printed table and the window id column. Most cases sit in tables whose expected
 * field also says whether the input must be accepted.
 */
#include "app/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tessaly::app {
namespace {

using ::testing::HasSubstr;

// Puts a program path in front, because the parser gets a full argument vector and the cases list
// only what follows the program's name. The vector is taken by value, so the insertion leaves the
// caller's case unchanged.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/usr/bin/tessaly");
  return rest;
}

TEST(ParseArgs, OptionsAndExitCodes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int stop_code;  // -1: parsed
  };
  // An empty monitor value parses, since values are not interpreted at this stage. A repeat is
  // refused even when one spelling is short and the other long, as with `-b` and `--background`.
  // Usage errors stop with 2, help and version with 0.
  const std::vector<Case> cases = {
      {"nothing", {}, -1},
      {"all flags", {"-b", "-x", "--list-monitors", "--list-windows"}, -1},
      {"empty monitor value", {"--monitor", ""}, -1},
      {"help", {"--help"}, 0},
      {"version", {"-V"}, 0},
      {"unknown option", {"--frobnicate"}, 2},
      {"missing value", {"--window"}, 2},
      {"monitor with window", {"-m", "1", "-w", "0x1"}, 2},
      {"repeated option", {"-m", "1", "--monitor", "2"}, 2},
      {"repeated flag", {"-b", "--background"}, 2},
      {"not UTF-8", {"--monitor", "\xff\xfe"}, 2},
  };
  for (const auto& c : cases) {
    auto args = parse_args(argv_of(c.args));
    // The error side means "stop now", not always a failure: `--help` and `-V` arrive there too,
    // with exit code 0 and the text to show.
    if (c.stop_code < 0) {
      EXPECT_TRUE(args) << c.name << ": " << args.error().text;
    } else {
      // Fatal, because the next lines read the error, which is there only when parsing stopped.
      ASSERT_FALSE(args) << c.name;
      EXPECT_EQ(args.error().exit_code, c.stop_code) << c.name;
      EXPECT_FALSE(args.error().text.empty()) << c.name;
    }
  }
}

// A flag given a value is a usage error, whatever the value says: it once started the full program.
TEST(ParseArgs, FlagsTakeNoValue) {
  // `--exit=` is in the list because an empty value still counts as a value: the equals sign alone
  // makes it an error.
  for (const std::string arg : {"--background=yes", "--exit=no", "--list-monitors=false", "--list-windows=0",
                                "--exit=", "--background=true", "--no-update-check=1"}) {
    auto args = parse_args(argv_of({arg}));
    ASSERT_FALSE(args) << arg;
    EXPECT_EQ(args.error().exit_code, 2) << arg;
    // The message names the flag without its value but quotes the whole argument: for `--exit=no`
    // it begins with `--exit` and then shows `"--exit=no"`.
    const std::string flag = arg.substr(0, arg.find('='));
    EXPECT_EQ(args.error().text, flag + " takes no value: \"" + arg + "\"\nRun with --help for more information.\n");
  }
}

TEST(ParseArgs, ValuesAreKeptUnchangedAndFlagsRead) {
  auto args = parse_args(argv_of({"-w", "0x00B112", "-b"}));
  ASSERT_TRUE(args);
  // Leading zeros and letter case survive, which shows that the text was not turned into a number
  // and back.
  EXPECT_EQ(args->window, "0x00B112");
  EXPECT_EQ(args->monitor, std::nullopt);
  EXPECT_TRUE(args->background);
  EXPECT_FALSE(args->exit);
  // `--monitor=` gives an empty text, which differs from the absent monitor above: that one is
  // `nullopt`.
  auto empty = parse_args(argv_of({"--monitor="}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->monitor, "");
}

TEST(ParseArgs, HelpListsTheOptionsInOrderWithTheAboutText) {
  auto help = parse_args(argv_of({"--help"}));
  ASSERT_FALSE(help);
  const std::string& text = help.error().text;
  EXPECT_THAT(text, HasSubstr("Tessaly \xE2\x80\x94 Automatic and highly configurable censorship of suggestive "
                              "content in monitors and windows."));
  // Each search starts where the previous one matched, so an option listed too early is not found
  // and the order is checked along with the presence.
  std::size_t at = 0;
  for (const char* option : {"--monitor", "ID or INDEX", "--window", "--background", "--exit", "--list-monitors",
                             "--list-windows", "--no-update-check"}) {
    const auto found = text.find(option, at);
    ASSERT_NE(found, std::string::npos) << option << " in\n" << text;
    at = found;
  }
  auto version = parse_args(argv_of({"--version"}));
  ASSERT_FALSE(version);
  EXPECT_THAT(version.error().text, HasSubstr("1.4.1"));
}

TEST(DisplayValues, WindowIds) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
    std::string error;
  };
  // 0xB112 is 11*4096 + 1*256 + 18 = 45330. A plus sign is accepted before decimal digits and
  // after the `0x` prefix, but digits must follow. 18446744073709551616 is 2^64, one more than 64
  // bits hold. Messages quote the input with escapes, so a line break in it shows as `\n`, and
  // zero is refused in both notations.
  const std::vector<Case> cases = {
      {"0x00B112", 45330, ""},
      {"0X00b112", 45330, ""},
      {"45330", 45330, ""},
      {"+12", 12, ""},
      {"0x+1F", 31, ""},
      {"0x", {}, "--window: invalid hex value \"0x\" (expected e.g. 0x00B112)"},
      {"0xg", {}, "--window: invalid hex value \"0xg\" (expected e.g. 0x00B112)"},
      {"-5", {}, "--window: invalid value \"-5\" (expected hex 0x\xE2\x80\xA6 or decimal integer)"},
      {"+", {}, "--window: invalid value \"+\" (expected hex 0x\xE2\x80\xA6 or decimal integer)"},
      {"18446744073709551616",
       {},
       "--window: invalid value \"18446744073709551616\" (expected hex 0x\xE2\x80\xA6 or "
       "decimal integer)"},
      {"a\"b\\c\n", {}, "--window: invalid value \"a\\\"b\\\\c\\n\" (expected hex 0x\xE2\x80\xA6 or decimal integer)"},
      {"0", {}, "--window ID must be non-zero"},
      {"0x0", {}, "--window ID must be non-zero"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_window_id(c.text);
    if (c.id) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      // Comparing whole displays checks the kind as well as the number.
      EXPECT_EQ(*parsed, StartupDisplay(WindowId{*c.id})) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(DisplayValues, MonitorIds) {
  struct Case {
    std::string text;
    std::optional<StartupDisplay> display;
  };
  // Text that is not an unsigned 32-bit number becomes a device name instead of an error:
  // 4294967295 is still an index, 4294967296 is already a name. Zero is a valid number but not a
  // valid index, so it is refused and does not fall back to a name.
  const std::vector<Case> cases = {
      {"2", MonitorIndex{2}},
      {"+2", MonitorIndex{2}},
      {"4294967295", MonitorIndex{4294967295u}},
      {"4294967296", MonitorDeviceName{"4294967296"}},
      {"-1", MonitorDeviceName{"-1"}},
      {"2a", MonitorDeviceName{"2a"}},
      {"", MonitorDeviceName{""}},
      {"+", MonitorDeviceName{"+"}},
      {"0", std::nullopt},
      {"00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_monitor_id(c.text);
    if (c.display) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.display) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "--monitor indices are 1-based; 0 is not valid");
    }
  }
}

TEST(StartupCommandText, DebugForm) {
  EXPECT_EQ(startup_command_debug({MonitorIndex{2}, false, false}),
            "StartupCommand { display: Some(MonitorIndex(2)), background: false, exit: false }");
  EXPECT_EQ(startup_command_debug({MonitorDeviceName{"A\\B\"\x01"}, true, false}),
            "StartupCommand { display: Some(MonitorDeviceName(\"A\\\\B\\\"\\u{1}\")), background: true, exit: false }");
  EXPECT_EQ(startup_command_debug({WindowId{45330}, false, true}),
            "StartupCommand { display: Some(WindowId(45330)), background: false, exit: true }");
  EXPECT_EQ(startup_command_debug({std::nullopt, true, false}),
            "StartupCommand { display: None, background: true, exit: false }");
}

std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  print_table(out, headers, rows);
  // The buffer and size of `open_memstream` are only valid after a flush or close, so the stream
  // is closed before they are read. The buffer then belongs to the caller, hence the `free`.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(PrintTable, WidthsCountCharactersAndTrailingWhiteSpaceGoes) {
  // The ids are 10 characters wide and two blanks separate columns, so `APP` starts at offset 12.
  // An empty cell is still padded. The literals are split before the `e` because a hex escape
  // would otherwise take it as a further digit.
  EXPECT_EQ(table({"ID", "APP", "TITLE"}, {{"0x00400001", "xterm",
                                            "Gr\xC3\xBC\xC3\x9F"
                                            "e"},
                                           {"0x00400002", "", "ends in a no-break space\xC2\xA0"}}),
            "ID          APP    TITLE\n"
            "0x00400001  xterm  Gr\xC3\xBC\xC3\x9F"
            "e\n"
            "0x00400002         ends in a no-break space\n");
  // The non-ASCII cell is 4 characters wide, not 6 bytes.
  EXPECT_EQ(table({"A", "B"}, {{"\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC", "x"}}),
            "A     B\n\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC  x\n");
  EXPECT_EQ(table({"INDEX", "NAME"}, {}), "INDEX  NAME\n");
}

// Short ids are padded with zeros to eight digits; longer ones, such as the ten digits here, are
// not cut.
TEST(PrintTable, WindowIdsHaveAtLeastEightUpperCaseDigits) {
  EXPECT_EQ(window_id_text(0xb112), "0x0000B112");
  EXPECT_EQ(window_id_text(0x1234567890ull), "0x1234567890");
}

}  // namespace
}  // namespace tessaly::app
