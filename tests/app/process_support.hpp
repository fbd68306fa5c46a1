#pragma once

// Runs the real `tessaly` executable as a process of its own under the test's display and session bus,
// with its standard streams in files, for tests that look at it from outside.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tessaly::app::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessaly-app-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Outcome {
  int code = -1;  // the exit code, or 128 + the signal
  std::string out, err;
};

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
    const std::string program = TESSALY_EXE;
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
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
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

inline Outcome run_tessaly(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                           const fs::path& streams) {
  Process p(std::move(args), env, streams);
  return p.wait();
}

}  // namespace tessaly::app::testing
