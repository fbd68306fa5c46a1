// The crash program (registering as the application does) crashed for real: the process still ends by its
// own signal, the monitor writes a dump that gdb reads, tells the user through the message seam and trims
// the folder. This test process becomes the subreaper of what it starts, so it waits for the monitor's
// own exit, which comes after the message and the trim.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../support/read_file.hpp"
#include "crash_test_support.hpp"
#include "platform/cloak_record.hpp"

extern char** environ;

namespace tessaly::crash_helper {
namespace {

using tessaly::testing::read_text;
using testing::TempHome;

constexpr char kMessageStart[] =
    "Tessaly - Crash Report\nTessaly has encountered an unhandled exception.\n\nPlease contact the developers and "
    "provide them with the crash dump at the following path to get assistance:\n";
// The sanitizer leaves the fatal signals to the program's own handler.
constexpr char kAsanOptions[] =
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:"
    "handle_sigill=0:allow_user_segv_handler=1:detect_leaks=0";

struct Outcome {
  pid_t pid = 0;
  int status = 0;  // the program's wait status
  std::string output;
  std::string errors;
  pid_t monitor = 0;
  int monitor_status = -1;
};

std::string read_fd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs `program args…` with `env` added to the environment, collecting stdout and stderr, and waits for
// it and for the monitor it printed.
Outcome run(const std::filesystem::path& program, std::vector<std::string> args, std::vector<std::string> env) {
  Outcome result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);  // earlier entries win
  std::vector<char*> envp, argv;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  result.pid = pid;
  ::close(out[1]);
  ::close(err[1]);
  ::waitpid(pid, &result.status, 0);
  // The monitor holds the pipes too: these end when it has ended.
  result.output = read_fd(out[0]);
  result.errors = read_fd(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  std::smatch m;
  if (std::regex_search(result.output, m, std::regex("monitor (\\d+)"))) result.monitor = std::stoi(m[1]);
  if (result.monitor > 0) {
    // Left to us when the program ended (we are its subreaper), or already reaped by the program.
    if (::waitpid(result.monitor, &result.monitor_status, 0) != result.monitor) result.monitor_status = -1;
  }
  return result;
}

std::string gdb_report(const std::filesystem::path& program, const std::filesystem::path& dump) {
  return run(TESSALY_GDB, {"--batch", "-nx", "-ex", "info threads", "-ex", "bt", program.string(), dump.string()}, {})
      .output;
}

std::size_t thread_lines(const std::string& gdb_output) {
  static const std::regex line("^\\*? +\\d+ +(Thread|LWP|process) ", std::regex::multiline);
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(gdb_output.begin(), gdb_output.end(), line), std::sregex_iterator()));
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().filename());
  return names;
}

class CrashProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  Outcome run_program(const std::string& mode, const std::filesystem::path& program = TESSALY_CRASH_PROGRAM,
                      const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{mode};
    args.insert(args.end(), more.begin(), more.end());
    return run(program, std::move(args),
               {"XDG_DATA_HOME=" + home_.data().string(), "TESSALY_TEST_MESSAGE_BOX_FILE=" + messages().string(),
                kAsanOptions});
  }
  std::filesystem::path messages() const { return home_.root() / "messages.txt"; }
  std::filesystem::path dump_of(const Outcome& r) const {
    return home_.dumps() / ("tessaly.exe." + std::to_string(r.pid) + ".dmp");
  }

  TempHome home_;
};

TEST_F(CrashProgram, WorkerThreadCrashLeavesADumpThatGdbReads) {
  const Outcome r = run_program("segv-on-worker");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.errors;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  EXPECT_EQ(r.monitor_status, 0) << r.errors;
  const auto dump = dump_of(r);
  EXPECT_EQ(names_in(home_.dumps()), std::set<std::string>{dump.filename()});
  EXPECT_EQ(read_text(messages()), kMessageStart + dump.string() + "\n\n");

  const std::string gdb = gdb_report(TESSALY_CRASH_PROGRAM, dump);
  EXPECT_NE(gdb.find("Program terminated with signal SIGSEGV, Segmentation fault."), std::string::npos) << gdb;
  EXPECT_EQ(thread_lines(gdb), 4u) << gdb;
  EXPECT_NE(gdb.find("crash_by_null_dereference"), std::string::npos) << gdb;
}

TEST_F(CrashProgram, TwoThreadsCrashingAtOnceMakeOneReport) {
  const Outcome r = run_program("segv-on-two-workers");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.errors;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  EXPECT_EQ(r.monitor_status, 0) << r.errors;
  const auto dump = dump_of(r);
  EXPECT_EQ(names_in(home_.dumps()), std::set<std::string>{dump.filename()});
  EXPECT_EQ(read_text(messages()), kMessageStart + dump.string() + "\n\n");
  // A second message would have reached the monitor after the process was gone.
  EXPECT_EQ(r.errors.find("no crash dump was written"), std::string::npos) << r.errors;
}

TEST_F(CrashProgram, AbortLeavesADumpAndKeepsTheNewestOlderOne) {
  std::filesystem::create_directories(home_.dumps());
  for (const auto& [name, age] :
       {std::pair{"tessaly.exe.1.dmp", 300}, {"tessaly.exe.2.dmp", 100}, {"tessaly.exe.3.dmp", 200}}) {
    std::ofstream(home_.dumps() / name) << name;
    const auto when =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
        age;
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home_.dumps() / name).c_str(), times, 0), 0);
  }
  const Outcome r = run_program("abort");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.errors;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_EQ(r.monitor_status, 0) << r.errors;
  const auto dump = dump_of(r);
  EXPECT_EQ(names_in(home_.dumps()), (std::set<std::string>{dump.filename(), "tessaly.exe.2.dmp"}));
  EXPECT_EQ(read_text(messages()), kMessageStart + dump.string() + "\n\n");

  const std::string gdb = gdb_report(TESSALY_CRASH_PROGRAM, dump);
  EXPECT_NE(gdb.find("Program terminated with signal SIGABRT, Aborted."), std::string::npos) << gdb;
  EXPECT_EQ(thread_lines(gdb), 1u) << gdb;
  // Unwound through the C library's abort into the program.
  EXPECT_NE(gdb.find("abort ()"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("crash_by_abort"), std::string::npos) << gdb;
}

TEST_F(CrashProgram, StackOverflowOnACoreThreadIsReported) {
  const Outcome r = run_program("overflow-on-core-thread");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.errors;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  const auto dump = dump_of(r);
  ASSERT_TRUE(std::filesystem::is_regular_file(dump)) << r.errors;
  const std::string gdb = gdb_report(TESSALY_CRASH_PROGRAM, dump);
  EXPECT_NE(gdb.find("Program terminated with signal SIGSEGV"), std::string::npos) << gdb;
  EXPECT_NE(gdb.find("recurse_forever"), std::string::npos) << gdb;
}

// A program that hid a window from the compositing manager and then crashed, or was killed, could not give
// it back: its monitor does, once the program has ended, from the record on the root.
TEST_F(CrashProgram, TheMonitorGivesBackTheWindowsAProgramLeftHidden) {
  namespace record = platform::cloak_record;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0) << "no display";
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (const std::string mode : {"hide-window-then-segv", "hide-window-then-kill"}) {
    SCOPED_TRACE(mode);
    const xcb_window_t with_own = xcb_generate_id(c), without = xcb_generate_id(c);
    for (const xcb_window_t w : {with_own, without})
      xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        XCB_COPY_FROM_PARENT, 0, nullptr);
    record::write_opacity(c, with_own, 0x80000000u);
    xcb_flush(c);
    for (const xcb_window_t w : {with_own, without}) {
      const Outcome r = run_program(mode, TESSALY_CRASH_PROGRAM, {std::to_string(w)});
      ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.errors;
      ASSERT_GT(r.monitor, 0) << r.output;
      ASSERT_TRUE(WIFEXITED(r.monitor_status)) << "the monitor did not end by itself";
    }
    EXPECT_EQ(record::read_opacity(c, with_own), 0x80000000u);
    EXPECT_EQ(record::read_opacity(c, without), std::nullopt);
    EXPECT_TRUE(record::read_entries(c, root).empty());
    for (const xcb_window_t w : {with_own, without}) xcb_destroy_window(c, w);
  }
  xcb_disconnect(c);
}

TEST_F(CrashProgram, NormalExitLeavesNoDumpAndNoMonitor) {
  const Outcome r = run_program("exit");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.errors;
  ASSERT_GT(r.monitor, 0);
  // The monitor saw the socket close and ended by itself.
  ASSERT_TRUE(WIFEXITED(r.monitor_status)) << r.monitor_status;
  EXPECT_EQ(WEXITSTATUS(r.monitor_status), 0);
  EXPECT_FALSE(std::filesystem::exists(home_.data()));
  EXPECT_FALSE(std::filesystem::exists(messages()));
}

TEST_F(CrashProgram, WithoutItsMonitorTheProgramStillEndsByItsSignalAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  const Outcome r = run_program("kill-monitor");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.errors;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  // The handler saw the closed socket instead of waiting out the acknowledgement's 60 s; the bound is far
  // above what the run takes and far below those 60 s.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_FALSE(std::filesystem::exists(home_.data()));
  EXPECT_FALSE(std::filesystem::exists(messages()));
}

// The program copied into a folder with only some of its companions.
class CopiedProgram : public CrashProgram {
 protected:
  std::filesystem::path copy(bool monitor, bool helper) {
    const auto folder = home_.root() / "bin";
    const std::filesystem::path built = TESSALY_CRASH_PROGRAM;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(built, folder / built.filename());
    if (monitor)
      std::filesystem::copy_file(built.parent_path() / "tessaly_crash_monitor", folder / "tessaly_crash_monitor");
    if (helper) {
      std::filesystem::copy_file(built.parent_path() / "tessaly_runtime_exception_helper.so",
                                 folder / "tessaly_runtime_exception_helper.so");
    }
    return folder / built.filename();
  }
};

TEST_F(CopiedProgram, WithoutTheMonitorRegistrationFails) {
  const auto program = copy(false, true);
  const Outcome r = run_program("exit", program);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  // The error chain as start-up reports it; the code's own rendering is core's.
  const std::string expected = "System error: Failed to start the crash monitor " +
                               (program.parent_path() / "tessaly_crash_monitor").string() +
                               ": No such file or directory (";
  EXPECT_EQ(r.errors.substr(0, expected.size()), expected) << r.errors;
  EXPECT_TRUE(r.errors.ends_with("2)\n")) << r.errors;  // ENOENT
}

TEST_F(CopiedProgram, WithoutTheHelperACrashLeavesNoDump) {
  const auto program = copy(true, false);
  const Outcome r = run_program("segv-on-worker", program);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.errors;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  ASSERT_TRUE(WIFEXITED(r.monitor_status)) << r.monitor_status;
  EXPECT_EQ(WEXITSTATUS(r.monitor_status), 1);
  EXPECT_NE(r.errors.find("tessaly_crash_monitor: cannot load the crash report helper: "), std::string::npos)
      << r.errors;
  EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
  EXPECT_FALSE(std::filesystem::exists(home_.data()));
}

}  // namespace
}  // namespace tessaly::crash_helper
