// The executable's command line on a display with two monitors: the listings, the refused values and the
// exit codes, each run as a process of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "process_support.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Listing : public platform::testing::X11Test {
 protected:
  // The temporary folder stands in for the user's configuration and data folders. emplace leaves a
  // key that is already there, so a value given in env wins over these defaults.
  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    return run_tessaly(std::move(args), env, home_.path());
  }
  // A viewable, titled window of this process.
  xcb_window_t titled_window(std::string_view title) {
    const xcb_window_t w = create_window({100, 100, 200, 100});
    set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    set_text(w, conn().atom("_NET_WM_NAME"), conn().atom("UTF8_STRING"), title);
    // This process ID ties the window to the test program, whose name app_process_tests is
    // expected in the APP column.
    set_cardinals(w, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
    // Mapped last, so the window already has its title and process ID when it becomes viewable.
    map_and_wait(w);
    return w;
  }

  TempDir home_;
};

// The columns are padded to the headings: the 2 and 15 spaces fill the 16 characters of INDEX,
// PRIMARY and their gaps, so the resolution starts under its heading. The second monitor is not
// primary and has no name, and its row ends without trailing spaces.
const std::string kMonitorTable =
    "INDEX  PRIMARY  RESOLUTION  ID     NAME\n"
    "1      *        1920x1080   LEFT   screen\n"
    "2" +
    std::string(15, ' ') + "1920x1080   RIGHT\n";

TEST_F(Listing, MonitorListWinsOverEverythingElse) {
  // The third command line holds --monitor 0, which is refused with code 2 by itself, but here the
  // listing comes first and the exit code is 0.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--list-monitors"}, {"--list-windows", "--list-monitors"}, {"--list-monitors", "--monitor", "0"}}) {
    const auto outcome = run(args);
    EXPECT_EQ(outcome.code, 0) << args[0];
    EXPECT_EQ(outcome.out, kMonitorTable);
    EXPECT_THAT(outcome.err, IsEmpty());
  }
  EXPECT_FALSE(fs::exists(home_.path() / "config" / "Tessaly")) << "a listing touches no application folder";
}

TEST_F(Listing, WindowListShowsTitledWindowsWithTheirExecutable) {
  // The literal is split because a hex escape takes every hex digit that follows: \x9F and e
  // together would be read as one escape.
  const xcb_window_t w = titled_window(
      "Gr\xC3\xBC\xC3\x9F"
      "e");
  // An untitled viewable window is left out.
  map_and_wait(create_window({400, 100, 50, 50}));
  const auto outcome = run({"--list-windows", "--window", "not a number"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  // Window IDs are padded to eight upper-case hex digits, so 0x200001 is shown as 0x00200001.
  const std::string id = fmt::format("0x{:08X}", w);
  EXPECT_EQ(outcome.out, fmt::format("ID          APP                TITLE\n{}  app_process_tests  Gr\xC3\xBC\xC3\x9F"
                                     "e\n",
                                     id));
}

TEST_F(Listing, UsageErrorsAndRefusedValuesExitWith2OnStandardError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // An empty string matches whatever is printed, so those rows only ask for some message on
    // standard error.
    std::string err;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"--monitor", "0"}, 2, "error: --monitor indices are 1-based; 0 is not valid\n"},
      {{"--window", "0x"}, 2, "error: --window: invalid hex value \"0x\" (expected e.g. 0x00B112)\n"},
      {{"--window", "0"}, 2, "error: --window ID must be non-zero\n"},
      {{"-m", "1", "-w", "0x10"}, 2, "excludes"},
      {{"-m", "1", "-m", "2"}, 2, ""},
      {{"-x", "-x"}, 2, ""},
      {{"--nope"}, 2, ""},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.args);
    EXPECT_EQ(outcome.code, c.code) << c.args[0];
    EXPECT_THAT(outcome.err, HasSubstr(c.err)) << c.args[0];
    EXPECT_FALSE(outcome.err.empty()) << c.args[0];
    EXPECT_THAT(outcome.out, IsEmpty()) << c.args[0];
  }
}

TEST_F(Listing, HelpAndVersionGoToStandardOutputWith0) {
  const auto help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("--list-windows"));
  const auto version = run({"-V"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, HasSubstr("1.4.1"));
}

TEST_F(Listing, WithoutADisplayTheListingsFailWith2) {
  for (const char* option : {"--list-monitors", "--list-windows"}) {
    const auto outcome = run({option}, {{"DISPLAY", ":4242"}});
    EXPECT_EQ(outcome.code, 2);
    // option is a char pointer, so it is compared through string_view by its text and not by its
    // address.
    const std::string what = option == std::string_view("--list-monitors") ? "monitors" : "windows";
    EXPECT_THAT(outcome.err, ::testing::StartsWith("Failed to enumerate " + what + ": "));
    EXPECT_THAT(outcome.err, ::testing::ContainsRegex(R"(\(0x[0-9A-F]{8}\))"));
    EXPECT_THAT(outcome.err, ::testing::EndsWith(")\n"));
  }
}

}  // namespace
}  // namespace tessaly::app::testing
