// The application's exit paths and the single instance, seen from outside: each case runs the test
// child (shell_test_child) as its own process under this test's display and session bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path child_path() { return fs::canonical("/proc/self/exe").parent_path() / "shell_test_child"; }

// A running child with its standard input and output on pipes.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& cwd = fs::current_path()) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const std::string program = child_path().string();
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    close_input();
    if (pid_ > 0) wait();
    if (output_) std::fclose(output_);
  }

  // The next line of output without its end, or "<eof>".
  std::string line() {
    char* text = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&text, &size, output_);
    std::string out = n < 0 ? "<eof>" : std::string(text, static_cast<std::size_t>(n));
    std::free(text);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    for (std::string l = line(); l != "<eof>"; l = line()) lines.push_back(l);
    return lines;
  }
  void close_input() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
  }
  // The exit code, or 128 + the signal.
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

TEST(ProcessTest, ExitCodesAndEventOrder) {
  {
    SCOPED_TRACE("a failed set-up's 1 survives the destroyed window's 0");
    Child child({"exit-codes"});
    EXPECT_EQ(child.rest(),
              (std::vector<std::string>{"setup", "ExitRequested 1", "Destroyed main", "Exit; run_on_main refused"}));
    EXPECT_EQ(child.wait(), 1);
  }
  {
    SCOPED_TRACE("a panic in a window handler leaves run()");
    Child child({"window-panic"});
    EXPECT_EQ(child.rest(), (std::vector<std::string>{"run left with the panic: window handler panic"}));
    EXPECT_EQ(child.wait(), 3);
  }
}

TEST(ProcessTest, SecondStartsGoToTheFirst) {
  const fs::path cwd = fs::temp_directory_path();
  Child primary({"primary"});
  ASSERT_TRUE(primary.line().starts_with("primary "));
  {
    Child second({"second", "a;b", "$(touch x)", "c d"}, cwd);
    EXPECT_EQ(second.rest(), std::vector<std::string>{"remote"});
    EXPECT_EQ(second.wait(), 0);
  }
  EXPECT_EQ(primary.line(),
            "second: [" + child_path().string() + "] [second] [a;b] [$(touch x)] [c d] cwd=" + cwd.string());
  {
    Child releasing({"second", "release"});
    EXPECT_EQ(releasing.rest(), std::vector<std::string>{"remote"});
    EXPECT_EQ(releasing.wait(), 0);
  }
  ASSERT_TRUE(primary.line().starts_with("second: "));
  EXPECT_EQ(primary.line(), "released");
  {
    Child third({"quick"});
    EXPECT_EQ(third.rest(), (std::vector<std::string>{"primary", "became primary"}));
    EXPECT_EQ(third.wait(), 0);
  }
  primary.close_input();
  EXPECT_EQ(primary.rest(), std::vector<std::string>{});
  EXPECT_EQ(primary.wait(), 0);
}

// Without a session bus every copy is primary.
// Without a session bus there is nothing to forward to: the lock file in the runtime folder keeps the
// first copy the only one, and a later copy says why it cannot start; once the first has ended, the next
// copy is primary.
TEST(ProcessTest, NoSessionBusKeepsOneCopyByTheLockFile) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string address = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  {
    Child primary({"primary"});
    const std::string started = primary.line();
    ASSERT_TRUE(started.starts_with("primary ")) << started;
    Child other({"quick"});
    EXPECT_EQ(other.rest(), std::vector<std::string>{"build failed: Framework error: org.tessaly.ShellTest is already "
                                                     "running (process " +
                                                     started.substr(8) +
                                                     "), and without a session bus this start cannot be handed "
                                                     "over to it"});
    EXPECT_NE(other.wait(), 0);
    primary.close_input();
    EXPECT_EQ(primary.wait(), 0);
  }
  Child next({"quick"});
  EXPECT_EQ(next.rest(), (std::vector<std::string>{"primary", "became primary"}));
  EXPECT_EQ(next.wait(), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace
