#pragma once

// Runs the real `tessaly` executable as a process of its own under the test's display and session bus,
// with its standard streams in files, for tests that look at it from outside.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace tessaly::app::testing {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;  // the exit code, or 128 + the signal
  std::string out, err;
};

// Starts `program` with `args` and this process's environment overlaid by `env`; -1 when it cannot.
inline pid_t spawn(const std::string& program, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env, const posix_spawn_file_actions_t& actions) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The environment of a program started by a test: its settings, data and runtime folders in `home`, its
// message boxes written to a file there, on X11 and without the web view's sandbox.
inline std::map<std::string, std::string> program_env(const fs::path& home) {
  return {{"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_RUNTIME_DIR", home.string()},
          {"TESSALY_TEST_MESSAGE_BOX_FILE", (home / "boxes.txt").string()},
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"GDK_BACKEND", "x11"}};
}

// The `tessaly` that runs: the build's, or the one TESSALY_PROGRAM_UNDER_TEST names (the installed program,
// which tests/install runs this way).
inline std::string program_under_test() {
  const char* named = std::getenv("TESSALY_PROGRAM_UNDER_TEST");
  return named != nullptr && named[0] != '\0' ? named : TESSALY_EXE;
}

// The executable path the program under test has for itself, which its own defaults start from (its built-in
// fonts lie beside it): TESSALY_PROGRAM_UNDER_TEST_EXE where TESSALY_PROGRAM_UNDER_TEST starts it through a
// wrapper (in a root of its own, /usr/bin/tessaly), else the program under test.
inline std::string program_under_test_itself() {
  const char* named = std::getenv("TESSALY_PROGRAM_UNDER_TEST_EXE");
  return named != nullptr && named[0] != '\0' ? named : program_under_test();
}

// A started `tessaly`; `wait` collects its outcome.
class Process {
 public:
  Process(std::vector<std::string> args, const std::map<std::string, std::string>& env, const fs::path& streams)
      : out_path_(streams / fmt_name("out")), err_path_(streams / fmt_name("err")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn(program_under_test(), std::move(args), env, actions);
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  pid_t pid() const { return pid_; }

  Outcome wait() {
    Outcome outcome;
    if (pid_ <= 0) return outcome;
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = read_text(out_path_);
    outcome.err = read_text(err_path_);
    return outcome;
  }

 private:
  static std::string fmt_name(const char* stream) {
    static int counter = 0;
    return "process-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "." + stream;
  }

  pid_t pid_ = -1;
  fs::path out_path_, err_path_;
};

// A started program whose standard output is read line by line as it comes, so that a test waits for a
// named line. `program` defaults to the program with doubles; `err`, when given, is the file its standard
// error goes to.
class LiveProcess {
 public:
  LiveProcess(std::vector<std::string> args, const std::map<std::string, std::string>& env,
              std::string program = TESSALY_TEST_APP, std::optional<fs::path> err = std::nullopt) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (err) posix_spawn_file_actions_addopen(&actions, 2, err->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn(program, std::move(args), env, actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    auto [tx, rx] = core::unbounded_channel<std::string>();
    lines_.emplace(std::move(rx));
    reader_ = std::thread([fd = out[0], tx = std::move(tx)] {
      std::FILE* in = ::fdopen(fd, "r");
      char* text = nullptr;
      std::size_t size = 0;
      for (ssize_t n; (n = ::getline(&text, &size, in)) >= 0;) {
        std::string line(text, static_cast<std::size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        (void)tx.send(std::move(line));
      }
      std::free(text);
      std::fclose(in);
    });
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  ~LiveProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Lines up to and including the first that contains `text`; the last is "<eof>" or "<timed out>" when
  // none came.
  std::vector<std::string> until(std::string_view text) {
    std::vector<std::string> seen;
    for (;;) {
      auto line = lines_->recv_for(std::chrono::seconds(60));
      if (!line) {
        seen.push_back(line.error().kind == core::RecvError::Kind::Closed ? "<eof>" : "<timed out>");
        return seen;
      }
      seen.push_back(*line);
      if (line->find(text) != std::string::npos) return seen;
    }
  }
  // Whether a line containing `text` comes before the output ends.
  bool saw(std::string_view text) {
    const auto lines = until(text);
    return lines.back().find(text) != std::string::npos;
  }

  // The exit code, or 128 + the signal.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::optional<core::Receiver<std::string>> lines_;
  std::thread reader_;
};

inline Outcome run_tessaly(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                           const fs::path& streams) {
  Process p(std::move(args), env, streams);
  return p.wait();
}

}  // namespace tessaly::app::testing
