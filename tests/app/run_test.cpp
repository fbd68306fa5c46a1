// The program with doubles in its seams, run as processes in a temporary XDG home on a display with two
// monitors: its start-up lines, the start-up command, second starts, failures, the saved main window and
// the exit hot key. Each case waits for named lines of the program's output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "notification_service.hpp"
#include "platform/windows.hpp"
#include "process_support.hpp"
#include "state/default_state.hpp"
#include "state/state_file.hpp"
#include "state/state_reader.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app::testing {
namespace {

using ::testing::HasSubstr;

// Whether `expected` appear in `lines` in this order (each a part of a line).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // The iterator only moves forward, so each expected text is searched for after the line that
  // matched the one before. With lines A, B, C, expecting {A, C} succeeds and {C, A} fails at A.
  // Lines in between are ignored, and an empty `expected` succeeds.
  auto at = lines.begin();
  for (const auto& e : expected) {
    at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.find(e) != std::string::npos; });
    if (at == lines.end()) {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      return ::testing::AssertionFailure() << "missing (in order): " << e << "\nin:\n" << all;
    }
    // Steps past the matched line, so one line cannot satisfy two entries: two texts that the
    // program prints on the same line have to be written as one entry, and a text listed twice
    // needs two lines.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Only text closed by a newline becomes a line: "a\n\nb" gives "a" and "", and the unfinished "b"
// is dropped.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Every program a case starts shares one temporary home, and with it the settings, log, lock file
// and message box file. That sharing is what lets a case start a second copy against the first, or
// lay out files before a start and inspect them afterwards.
class Run : public platform::testing::X11Test {
 protected:
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // `emplace` leaves a key that is already there, so what a case passes in `extra` wins over
    // these defaults. `spawn` then lays the result over the test's own environment, which is where
    // DISPLAY and the session bus come from unless a case replaces them.
    extra.emplace("XDG_CONFIG_HOME", (home_.path() / "config").string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("XDG_RUNTIME_DIR", home_.path().string());
    extra.emplace("TESSALY_TEST_MESSAGE_BOX_FILE", box_file().string());
    extra.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    extra.emplace("GDK_BACKEND", "x11");
    return extra;
  }
  fs::path box_file() const { return home_.path() / "boxes.txt"; }
  fs::path tracing_log() const { return home_.path() / "config" / "Tessaly" / "logs" / "tracing.log"; }
  // A session bus address where no bus listens: the program runs without one.
  std::map<std::string, std::string> env_without_bus(std::map<std::string, std::string> extra = {}) {
    extra.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
    return env(std::move(extra));
  }
  // The tray icon files left in the runtime folder.
  std::vector<std::string> tray_icon_files() const {
    std::vector<std::string> names;
    // The home is also the runtime folder, so this one level is enough. Only the start of the name
    // is compared, so names with another ending count too.
    for (const auto& entry : fs::directory_iterator(home_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("tessaly-tray-")) names.push_back(name);
    }
    return names;
  }
  // Counts occurrences that do not overlap, as the search goes on behind each match: "aa" is found
  // once in "aaa". `part` must not be empty, since the position would then never advance.
  static std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }
  // Whether the log comes to hold `text` (bounded only against a hang): the real program mirrors nothing to
  // its standard output.
  bool log_shows(std::string_view text) const {
    // 2400 rounds of 50 ms give up after about two minutes. The whole log is read anew each round,
    // so a text written before the call is found as well.
    for (int i = 0; i < 2400; ++i) {
      if (read_text(tracing_log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Writes the state file a program will load, so call it before the start. `change` edits a full
  // default state, and a case sets only the fields it is about. A failed ASSERT in here returns
  // from this function alone; the case itself goes on.
  void save_state(const std::function<void(config::PersistentState&)>& change) {
    auto defaults = state::default_persistent_state();
    ASSERT_TRUE(defaults);
    auto persistent = state::persistent_state_from_defaults(std::move(*defaults));
    change(persistent);
    ASSERT_TRUE(state::save_persistent_state_in(home_.path() / "config" / "Tessaly", persistent));
  }

  // As a fixture member this outlives the locals of a test body, so the process objects have
  // killed and reaped their programs before the folder object is destroyed.
  TempDir home_;
};

// No state is saved beforehand, so the failed load is part of the expected order. The log is read
// only after `wait`, when the program can add nothing more to it.
TEST_F(Run, AnExitAtTheFirstStartRunsTheSetUpThenTheOrderedShutdown) {
  LiveProcess p({"--exit"}, env());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(in_order(lines_of(read_text(tracing_log())),
                       {"INFO tessaly_lib: App version `1.4.1`",
                        "App compiled for desktops with any GPU",
                        "Creating graphics environment",
                        "graphics adapter(s):",
                        "[Software Adapter]: `CPU raster`",
                        "X11 has no window transitions or iconic thumbnails",
                        "Failed to load persistent state from disk",
                        "Starting keybind manager",
                        "Creating tray icon",
                        "Creating main window",
                        "Creating API server task",
                        "Creating app state",
                        "Applying startup command StartupCommand { display: None, background: false, exit: true }",
                        "CLI: --exit received, shutting down",
                        "Received exit requested event",
                        "Received exit event",
                        "Synchronizing instances state with frontend",
                        "Waiting for API server task to return",
                        "API server task returned",
                        "Dropping keybind manager guard"}));
  // A missing state file at the first start is only logged; it must not bring up a message box.
  EXPECT_FALSE(fs::exists(box_file()));
}

TEST_F(Run, AMonitorBeyondTheLastIsReportedAndTheProgramRunsOnUntilASecondStartEndsIt) {
  LiveProcess first({"--monitor", "3"}, env());
  // `saw` consumes the lines up to the match, so later calls on `first` see only newer output. The
  // failed command does not end this copy, unlike a second start with the same command, which
  // exits with 1.
  EXPECT_TRUE(
      first.saw("CLI startup-command dispatch failed: no monitor with index 3 (found 2 monitor(s); try "
                "`tessaly --list-monitors`)"));
  LiveProcess second({"--exit"}, env());
  EXPECT_EQ(second.wait(), 0);
  // Holds everything printed since the monitor failure, including the handed-over command line, so
  // both order checks below can work on the same lines.
  const auto lines = first.until("Dropping keybind manager guard");
  EXPECT_TRUE(in_order(lines, {"\", \"--exit\"] (cwd ", "CLI: --exit received", "Received exit event",
                               "Waiting for API server task to return", "API server task returned"}));
  // The server's own line may come before the wait's: the stop is sent first.
  EXPECT_TRUE(in_order(lines, {"Received exit event", "Shutting down API server", "API server task returned"}));
  EXPECT_EQ(first.wait(), 0);
}

// The steps build on each other: the window has to be shown, then one instance created, before a
// further `--monitor` can be turned down because an instance runs. Each second start is waited for
// before the output of `first` is read for its effect.
TEST_F(Run, SecondStartsRaiseTheWindowOrStartOneInstance) {
  LiveProcess first({}, env());
  // Stops the case here if the first copy never gets this far; otherwise the second start would
  // become the main copy and each later wait could take its full 60 seconds.
  ASSERT_TRUE(first.saw("Creating app state"));
  {
    LiveProcess second({}, env());
    EXPECT_EQ(second.wait(), 0);
  }
  EXPECT_TRUE(first.saw("Forwarded argv had no CLI verbs; unminimizing and focusing main window"));
  // The hidden main window is shown.
  EXPECT_TRUE(eventually([&] {
    auto windows = platform::enumerate_windows(conn());
    // A failed listing counts as not yet and is tried again. Likewise a window that disappears
    // between the listing and the title query just does not match.
    if (!windows) return false;
    return std::any_of(windows->begin(), windows->end(), [&](XWindow w) {
      auto title = platform::window_title(conn(), w);
      return title && *title == "Tessaly";
    });
  }));
  {
    LiveProcess second({"--monitor", "2"}, env());
    EXPECT_EQ(second.wait(), 0);
  }
  const auto started = first.until("Synchronizing instances state with frontend");
  EXPECT_TRUE(in_order(started, {"Creating instance", "Synchronizing instances state with frontend"}));
  {
    // An instance already runs here, yet the answer is about the window: the target is looked up
    // before the rule of one instance applies. The valid `--monitor 1` further down does reach
    // that rule and is ignored with exit code 0.
    LiveProcess busy({"--window", "0x1"}, env());
    EXPECT_EQ(busy.wait(), 1) << "a command that cannot be carried out ends its start with 1";
  }
  EXPECT_TRUE(first.saw("Failed to dispatch forwarded CLI command: no window with ID 0x00000001"));
  {
    LiveProcess again({"--monitor", "1"}, env());
    EXPECT_EQ(again.wait(), 0);
  }
  EXPECT_TRUE(first.saw("CLI: an instance is already running; ignoring --monitor/--window"));
  {
    // Monitors count from 1. With two of them 1 and 2 are usable, 3 is well formed but not found,
    // which gives 1, and 0 is refused as a value, which gives 2.
    LiveProcess rejected({"--monitor", "0"}, env());
    EXPECT_EQ(rejected.wait(), 2) << "a second start refuses a bad value itself";
  }
  {
    LiveProcess exit({"--exit"}, env());
    EXPECT_EQ(exit.wait(), 0);
  }
  const auto shutdown = first.until("Dropping keybind manager guard");
  // The display process task and the API server task may return in either order, so no single list
  // names both returns one after the other. This list follows the display process and the next one
  // the API server.
  EXPECT_TRUE(in_order(shutdown, {"Received exit event", "Synchronizing instances state with frontend",
                                  "Waiting for display process task to return", "Waiting for API server task to return",
                                  "Display process task returned"}));
  EXPECT_TRUE(in_order(shutdown, {"API server task returned", "Dropping keybind manager guard"}));
  EXPECT_EQ(std::count_if(started.begin(), started.end(),
                          [](const std::string& l) { return l.find("Synchronizing instances") != std::string::npos; }),
            1);
  EXPECT_EQ(first.wait(), 0);
}

// A command the program cannot carry out says why on the terminal of the start that gave it, and on the
// desktop while the program shows no window; the running copy runs on.
TEST_F(Run, StartUpCommandsThatCannotBeCarriedOutSayWhyWhereTheyWereGiven) {
  // Has to be serving before the first program starts, because that program's very first command
  // already sends a notification.
  NotificationService desktop;
  ASSERT_TRUE(desktop.serving());
  // The command line takes the plain form and the message prints eight upper-case digits: a root
  // window 483 is passed as 0x1e3 and reported as 0x000001E3.
  const std::string root_id = fmt::format("{:#x}", root());
  const std::string root_text = fmt::format(
      "window 0x{:08X} is the root window, not a program's window; to censor the whole screen use --monitor (try "
      "`tessaly --list-monitors`)",
      root());
  const fs::path first_err = home_.path() / "first.err";
  // `--background` keeps the main window hidden, which is the condition for the desktop
  // notification. The error stream goes to a file because `LiveProcess` reads only standard
  // output.
  LiveProcess first({"--background", "--window", root_id}, env(), TESSALY_TEST_APP, first_err);
  ASSERT_TRUE(first.saw("CLI startup-command dispatch failed: " + root_text));
  auto shown = desktop.next();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->summary, "Tessaly cannot carry out the command line");
  EXPECT_EQ(shown->body, root_text);
  EXPECT_THAT(read_text(first_err), HasSubstr("error: " + root_text + "\n"));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no such window", {"--window", "0x7ffff00"}, "no window with ID 0x07FFFF00 (try `tessaly --list-windows`)"},
      {"no such monitor",
       {"--monitor", "3"},
       "no monitor with index 3 (found 2 monitor(s); try `tessaly --list-monitors`)"},
      {"the root window", {"--window", root_id}, root_text},
  };
  // Each refusal is checked in three places: the error stream of the start that gave the command,
  // the output of the running copy, and the desktop. Opening the error file truncates it, so
  // reusing one name leaves no text from the previous case.
  for (const auto& c : cases) {
    const fs::path err = home_.path() / "second.err";
    LiveProcess second(c.args, env(), TESSALY_TEST_APP, err);
    EXPECT_EQ(second.wait(), 1) << c.name;
    EXPECT_THAT(read_text(err), HasSubstr("error: " + c.text + "\n")) << c.name;
    EXPECT_TRUE(first.saw("Failed to dispatch forwarded CLI command: " + c.text)) << c.name;
    // Takes exactly one notification per case. With the one for the first start that makes four,
    // so anything still pending at the end would be a duplicate.
    shown = desktop.next();
    ASSERT_TRUE(shown) << c.name;
    EXPECT_EQ(shown->body, c.text) << c.name;
  }
  LiveProcess exit({"--exit"}, env());
  EXPECT_EQ(exit.wait(), 0);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(desktop.pending()) << "one notification per command";
}

TEST_F(Run, AFailingSetUpStepIsReportedInTheBoxAndEndsWith1) {
  LiveProcess p({}, env({{"TESSALY_TEST_FAIL_GRAPHICS", "1"}}));
  EXPECT_EQ(p.wait(), 1);
  const std::string box = read_text(box_file());
  EXPECT_THAT(box, HasSubstr("Tessaly - Error Report"));
  EXPECT_THAT(box, HasSubstr("Tessaly has encountered an unhandled error during startup:\nan injected graphics "
                             "failure\n\nPlease contact the developers and provide them with the logs at the "
                             "following path to get assistance:\n" +
                             (home_.path() / "config" / "Tessaly" / "logs").string()));
  // This step fails after the log is open, so the error is in the log as well as in the box. The
  // crash monitor case fails earlier and has only the box.
  EXPECT_THAT(read_text(tracing_log()), HasSubstr("ERROR tessaly_lib: an injected graphics failure"));
}

TEST_F(Run, WithoutItsCrashMonitorTheStartFailsBeforeTheLogWithTheReportAnd1) {
  const fs::path folder = home_.path() / "alone";
  fs::create_directories(folder);
  // The program looks for the crash monitor beside its own executable, so a copy alone in a folder
  // cannot find it. The path in the expected message is therefore in this folder, not in the
  // build's.
  fs::copy_file(TESSALY_EXE, folder / "tessaly");
  LiveProcess p({}, env(), (folder / "tessaly").string());
  EXPECT_EQ(p.wait(), 1);
  // Compares the whole file rather than a part of it, so a second box or any extra text fails the
  // case too.
  EXPECT_EQ(read_text(box_file()),
            "Tessaly - Error Report\nTessaly has encountered an unhandled error during startup:\nSystem error: "
            "Failed to start the crash monitor " +
                (folder / "tessaly_crash_monitor").string() +
                ": No such file or directory (0x00000002)\n\nPlease contact the developers and provide them with "
                "the logs at the following path to get assistance:\n" +
                (home_.path() / "config" / "Tessaly" / "logs").string() + "\n\n");
  EXPECT_FALSE(fs::exists(tracing_log()));
}

TEST_F(Run, APanicInTheLoopIsLoggedShownAndEndsWith101) {
  // The injected panic sits in instance creation, which is reached only when a start names
  // something to censor; without `--monitor` the program would just run on.
  LiveProcess p({"--monitor", "1"}, env({{"TESSALY_TEST_PANIC_IN_CREATE_INSTANCE", "1"}}));
  // The code tells a panic from an ordinary start-up error, which gives 1, and from death by a
  // signal, which `wait` reports as 128 plus its number, such as 134 for SIGABRT.
  EXPECT_EQ(p.wait(), 101);
  const std::string log = read_text(tracing_log());
  EXPECT_THAT(log, HasSubstr("ERROR panic:"));
  EXPECT_THAT(log, HasSubstr("err_msg"));
  EXPECT_THAT(log, HasSubstr("an injected panic"));
  EXPECT_THAT(read_text(box_file()),
              HasSubstr("Tessaly has encountered an unhandled error during startup:\nan injected panic\n"));
}

TEST_F(Run, TheSavedMainWindowIsRestoredOnlyWhenItOverlapsAMonitor) {
  struct Case {
    std::string name;
    std::int32_t x, y;
    std::string line;
  };
  // The monitors end at x = 3840, which is itself outside. A window starting at 2000 overlaps the
  // right monitor, while one starting at 3840 only shares its edge and so does not count as
  // overlapping.
  for (const auto& c : {Case{"on the right monitor", 2000, 100, "Restoring main window position to (2000, 100)"},
                        Case{"touching the right edge", 3840, 0,
                             "Saved window position (3840, 0) is outside all monitors; ignoring saved position"}}) {
    // The state is written anew for each case, so nothing the previous run saved can reach the
    // next one.
    save_state([&](config::PersistentState& s) { s.main_window_coords = {c.x, c.y, 1000, 600}; });
    LiveProcess p({"--exit"}, env());
    EXPECT_TRUE(p.saw(c.line)) << c.name;
    EXPECT_EQ(p.wait(), 0) << c.name;
  }
}

TEST_F(Run, TheExitHotKeyEndsTheProgramWith0) {
  save_state([](config::PersistentState& s) {
    s.keybinds_config.exit.key.code = 0x58;  // F12
    // Without modifiers the bare key is the hot key, so a single faked key is enough below.
    s.keybinds_config.exit.modifiers = {};
  });
  LiveProcess p({"--background"}, env());
  // The keybind manager starts before the start-up command is applied, so from this line on a key
  // press can reach it. One sent earlier could be lost.
  ASSERT_TRUE(p.saw("Applying startup command StartupCommand { display: None, background: true, exit: false }"));
  // 96 is an X keycode, numbered differently from the 0x58 in the saved state; both must mean the
  // same key on the test's display. The release follows so that the key does not stay held down.
  xcb_test_fake_input(c(), XCB_KEY_PRESS, 96, XCB_CURRENT_TIME, root(), 0, 0, 0);
  xcb_test_fake_input(c(), XCB_KEY_RELEASE, 96, XCB_CURRENT_TIME, root(), 0, 0, 0);
  // xcb queues requests in the client, so they have to be pushed out before the test starts
  // waiting for their effect.
  sync();
  EXPECT_TRUE(p.saw("Exit keybind pressed"));
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(Run, TermIntAndHupRunTheOrderedShutdownAndLeaveNoTrayIconFile) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // `sigabbrev_np` gives the name without its prefix, "TERM" for SIGTERM, so the prefix is added
    // to match the program's output.
    const std::string name = fmt::format("SIG{}", sigabbrev_np(signal));
    LiveProcess p({"--background"}, env());
    ASSERT_TRUE(p.saw("Creating app state")) << name;
    // The tray icon is created before the app state, so its one file must exist by now. Without
    // this check the empty list at the end would prove nothing.
    EXPECT_EQ(tray_icon_files().size(), 1u) << name;
    ASSERT_EQ(::kill(p.pid(), signal), 0) << name;
    EXPECT_TRUE(in_order(
        p.until("Dropping keybind manager guard"),
        {"Received " + name + "; exiting", "Received exit requested event", "Received exit event",
         "Waiting for API server task to return", "API server task returned", "Dropping keybind manager guard"}))
        << name;
    // A signal left to its default action would show up as 128 plus its number, 143 for SIGTERM,
    // so 0 means the program handled it.
    EXPECT_EQ(p.wait(), 0) << name;
    EXPECT_THAT(tray_icon_files(), ::testing::IsEmpty()) << name;
  }
}

// Copies killed without their exit path leave their tray pictures: a start removes those of processes that
// no longer run, and nothing else.
TEST_F(Run, AStartRemovesTheTrayPicturesOfEndedCopiesOnly) {
  // Yields the id of a process that has ended. The child leaves through `_exit`, so it runs none
  // of the test program's exit handlers, and it is reaped because an unreaped child still counts
  // as existing.
  const auto ended_process = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return pid;
  };
  const pid_t ended = ended_process();
  // The symbolic link gets an ended process of its own, so its name alone would qualify it for
  // removal and only its being a link keeps it.
  const pid_t also_ended = ended_process();
  ASSERT_GT(ended, 0);
  ASSERT_GT(also_ended, 0);
  const std::string gone = fmt::format("tessaly-tray-{}.png", ended);
  const std::vector<std::string> kept = {
      fmt::format("tessaly-tray-{}.png", ::getpid()),  // a process that runs
      "tessaly-tray-1.png",                            // a process of another user, or one that reused an id
      fmt::format("tessaly-tray-{}.png.part", ended),  // not a picture name
      fmt::format("tessaly-tray-0{}.png", ended),      // not how the program writes a process id
      fmt::format("other-tray-{}.png", ended),         // another program's
  };
  for (const auto& name : kept) std::ofstream(home_.path() / name) << "png";
  std::ofstream(home_.path() / gone) << "png";
  const fs::path linked = home_.path() / fmt::format("tessaly-tray-{}.png", also_ended);
  fs::create_symlink(home_.path() / kept[0], linked);  // not a file of its own

  LiveProcess p({"--exit"}, env());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(fs::exists(home_.path() / gone));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(home_.path() / name)) << name;
  // `exists` would follow the link and answer for the file behind it; `is_symlink` asks about the
  // link itself. That the file behind it survived is covered by the loop above.
  EXPECT_TRUE(fs::is_symlink(linked));
}

// Without a session bus nothing forwards a second start: the lock file keeps one copy, and a start while
// it is held says why it ends, also when two starts race.
TEST_F(Run, WithoutASessionBusOnlyOneCopyRuns) {
  // Both are started before either is waited for, so they really compete for the lock file.
  auto first = std::make_unique<LiveProcess>(std::vector<std::string>{"--background"}, env_without_bus());
  auto second = std::make_unique<LiveProcess>(std::vector<std::string>{"--background"}, env_without_bus());
  // The copy that is refused exits, its output closes and `until` ends with "<eof>", so the last
  // line tells which copy runs without knowing beforehand who wins.
  const bool first_runs = first->until("Creating app state").back().find("Creating app state") != std::string::npos;
  const bool second_runs = second->until("Creating app state").back().find("Creating app state") != std::string::npos;
  ASSERT_NE(first_runs, second_runs) << "exactly one of two racing starts runs";
  auto& running = first_runs ? *first : *second;
  EXPECT_EQ((first_runs ? *second : *first).wait(), 1);

  // Refused as the user's situation, not reported as a fault: said on the terminal and, with no terminal
  // and no bus for a notification, in a plain box.
  fs::remove(box_file());
  const fs::path late_err = home_.path() / "late.err";
  LiveProcess late({"--monitor", "1"}, env_without_bus(), TESSALY_TEST_APP, late_err);
  EXPECT_EQ(late.wait(), 1);
  const std::string refusal = fmt::format(
      "Tessaly is already running (process {}), and without a session bus this start cannot be handed over to it",
      running.pid());
  EXPECT_THAT(read_text(late_err), HasSubstr("error: " + refusal + "\n"));
  EXPECT_EQ(read_text(box_file()), "Tessaly\n" + refusal + "\n\n");
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  EXPECT_TRUE(running.saw("Dropping keybind manager guard"));
  EXPECT_EQ(running.wait(), 0);
  // The refused starts wrote nothing into the running copy's log.
  EXPECT_EQ(count_of(read_text(tracing_log()), "App version"), 1u);
}

// A lock file that cannot be used safely is neither followed nor skipped: the start says why and which file
// and ends with 1, leaving what the file names untouched, and so does a start beside a running copy whose
// lock file was replaced by a link. The real program, without a session bus, as a menu starts it.
TEST_F(Run, ALockFileThatCannotBeUsedSafelyEndsTheStartWithWhyAndWhichFile) {
  const fs::path lock = home_.path() / "io.github.tessaly.Tessaly.lock";
  const fs::path target = home_.path() / "target";
  const auto refusal = [&](std::string_view why) {
    return fmt::format("Tessaly cannot tell whether another copy of it runs: the single-instance lock file `{}` {}",
                       lock.string(), why);
  };
  const std::string link = "is a symbolic link, which is not followed (remove it, then start again)";
  // The known content shows later whether a start wrote to the target or emptied it through the
  // link or the second name.
  const auto write_target = [&] { std::ofstream(target) << "kept\n"; };
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    std::string why;
  };
  // A hard link looks like an ordinary file, and only its count of names gives it away: `target`
  // and `lock` are then one file with 2 names. Creating either link needs the lock path to be
  // free, which the loop sees to.
  const std::vector<Case> cases = {
      {"a link to nothing", [&] { fs::create_symlink(target, lock); }, link},
      {"a link to a file", [&] { write_target(), fs::create_symlink(target, lock); }, link},
      {"a second name of a file", [&] { write_target(), fs::create_hard_link(target, lock); },
       "has 2 names (hard links) (remove it, then start again)"},
      {"a folder", [&] { fs::create_directory(lock); }, "cannot be opened: Is a directory"},
  };
  const fs::path err = home_.path() / "start.err";
  const auto env = env_without_bus({{"TESSALY_UPDATE_CHECK", "0"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` because the lock may be a folder; on a symbolic link it removes the link and
    // not what it points to.
    fs::remove_all(lock);
    fs::remove(target);
    fs::remove(box_file());
    c.lay_out();
    // For the link to nothing this is false and must stay false: opening the lock through the link
    // with leave to create it would bring the target into being.
    const bool target_there = fs::exists(target);
    LiveProcess start({"--exit"}, env, program_under_test(), err);
    EXPECT_EQ(start.wait(), 1);
    EXPECT_THAT(read_text(err), HasSubstr("error: " + refusal(c.why) + "\n"));
    EXPECT_EQ(read_text(box_file()), "Tessaly\n" + refusal(c.why) + "\n\n");
    EXPECT_EQ(fs::exists(target), target_there);
    if (target_there) {
      EXPECT_EQ(read_text(target), "kept\n");
    }
  }

  // The last case left a folder at the lock path, which would stop the copy started next.
  fs::remove_all(lock);
  LiveProcess running({"--background"}, env, program_under_test());
  ASSERT_TRUE(log_shows("Creating app state")) << read_text(tracing_log());
  // Removing the name does not release a lock held on the open file, but a newcomer can no longer
  // find it there. The link now points to nothing, since the last case made no target, and the
  // newcomer must refuse it instead of taking the lock to be free.
  fs::remove(lock);
  fs::create_symlink(target, lock);
  LiveProcess beside({"--exit"}, env, program_under_test(), err);
  EXPECT_EQ(beside.wait(), 1);
  EXPECT_THAT(read_text(err), HasSubstr("error: " + refusal(link) + "\n"));
  EXPECT_EQ(::kill(running.pid(), 0), 0) << "the running copy runs on";
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  EXPECT_EQ(running.wait(), 0);
  EXPECT_EQ(count_of(read_text(tracing_log()), "App version"), 1u) << "only the running copy wrote the log";
}

// A state followed by stray bytes is used and told of once, and the file is kept aside as it was before the
// program writes the state file again (the real program; its exit saves).
TEST_F(Run, AStateFollowedByStrayBytesIsUsedToldOnceAndKeptAsItWas) {
  // "Mine" marks the saved state apart from the defaults, so its survival shows which of the two
  // the program wrote back.
  save_state([](config::PersistentState& s) { s.censor_config.censor_selections.at(0).name = "Mine"; });
  const fs::path data = home_.path() / "config" / "Tessaly";
  std::string bytes = read_text(data / "data.bin");
  bytes += "stray";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts. Five bytes are added, the count the warning has to give.
  std::ofstream(data / "data.bin", std::ios::binary | std::ios::trunc) << bytes;

  LiveProcess p({"--exit"}, env({{"TESSALY_UPDATE_CHECK", "0"}}), program_under_test());
  EXPECT_EQ(p.wait(), 0);
  const std::string log = read_text(tracing_log());
  EXPECT_EQ(count_of(log, "stray byte(s)"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("WARN tessaly_lib::state: Persistent state file `" + (data / "data.bin").string() +
                             "` has 5 stray byte(s) after its state"));
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with("data.bin.unreadable-")) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), bytes);
  // The state file holds the state that was loaded, not the defaults.
  const auto saved = read_bytes(data / "data.bin");
  // Decodes from the front of the file as rewritten at exit. The variable may share its name with
  // the namespace, because a name before `::` is never looked up as a variable.
  const auto state = state::decode_persistent_state_prefix(saved);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->value.censor_config.censor_selections.at(0).name, "Mine");
}

// A start that hands its command line over writes nothing into the running copy's log, and so never
// rotates it under that copy (which would go on writing into the rotated file).
TEST_F(Run, ASecondStartLeavesTheRunningCopysLogAlone) {
  LiveProcess first({"--background"}, env());
  ASSERT_TRUE(first.saw("Creating app state"));
  {
    // One byte short of the size limit: any line of a second start would rotate the file.
    std::ofstream out(tracing_log(), std::ios::app | std::ios::binary);
    // Nothing is buffered in `out` yet, so the size covers just the program's own lines. The limit
    // is 10485760 bytes: with 4000 written, 10481759 are added and the file ends at 10485759.
    // Leaving the block flushes them before the second start.
    const auto size = fs::file_size(tracing_log());
    out << std::string(10 * 1024 * 1024 - 1 - size, 'x');
  }
  {
    LiveProcess second({}, env());
    EXPECT_EQ(second.wait(), 0);
  }
  EXPECT_TRUE(first.saw("Forwarded argv had no CLI verbs"));
  {
    LiveProcess exit({"--exit"}, env());
    EXPECT_EQ(exit.wait(), 0);
  }
  EXPECT_TRUE(first.saw("Dropping keybind manager guard"));
  EXPECT_EQ(first.wait(), 0);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(tracing_log().parent_path()))
    files.push_back(entry.path().filename().string());
  // The running copy has meanwhile written past the limit itself, and still there is one file: its
  // own lines do not rotate the log while it runs.
  EXPECT_THAT(files, ::testing::ElementsAre("tracing.log")) << "nothing rotated";
  const std::string log = read_text(tracing_log());
  EXPECT_THAT(log, HasSubstr(std::string(100, 'x')));
  EXPECT_EQ(count_of(log, "App version"), 1u);
  EXPECT_THAT(log, HasSubstr("CLI: --exit received, shutting down"));
}

TEST_F(Run, WithoutADisplayTheFrameworksOwnMessageIsReported) {
  // Only the started program gets this display, on which no server is expected; the test keeps its
  // own connection.
  LiveProcess p({}, env({{"DISPLAY", ":4711"}}));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_THAT(read_text(box_file()),
              HasSubstr("during startup:\nFramework error: GTK could not open an X11 display\n\nPlease contact"));
  const std::string log = read_text(tracing_log());
  EXPECT_THAT(log, HasSubstr("ERROR tessaly_lib: Framework error"));
  EXPECT_THAT(log, HasSubstr("GTK could not open an X11 display"));
}

TEST_F(Run, TheProgramsFoldersAndFilesAreItsUsersOnly) {
  LiveProcess p({"--exit"}, env());
  EXPECT_EQ(p.wait(), 0);
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    // Does not stop the case on failure, since a lambda that returns a value cannot use ASSERT.
    // The zeroed `st` then yields mode 0, so the caller's comparison fails too.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permissions with the set-id and sticky bits: 0100600
    // becomes 0600, while a folder with the set-group bit gives 02700 and fails.
    return st.st_mode & 07777;
  };
  const fs::path data = home_.path() / "config" / "Tessaly";
  EXPECT_EQ(mode_of(home_.path() / "config"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(tracing_log()), 0600u);
  // Covers files the case does not name, so a new file the program starts to write there is held
  // to the same modes.
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  EXPECT_THAT(tray_icon_files(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tessaly::app::testing
