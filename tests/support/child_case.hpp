#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace tessaly::testing {

// How one case run in a child ended.
struct ChildCase {
  bool started = false;   // false: the output file or the fork failed (`error` says which)
  bool finished = false;  // false: killed at the guard, or lost (`error`)
  int status = 0;         // waitpid's status when finished
  std::string output;     // what the child printed
  std::string error;
};

// Runs the GoogleTest case `filter` of this test program in a fresh copy of itself (so it starts with no
// thread pool or state of the parent's), with `extra_env` added, its output to `output_path`, and waits for
// it up to `guard`: a bound that only catches a hang, never a time the case should take.
inline ChildCase run_child_case(const std::string& name, const std::string& filter,
                                const std::vector<std::string>& extra_env, const std::string& output_path,
                                std::chrono::minutes guard) {
  ChildCase run;
  // Everything the child needs is made before the fork: between fork and exec it may only call what is
  // safe in a copy of a threaded process.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string arg0 = name, arg1 = "--gtest_filter=" + filter;
  char program[] = "/proc/self/exe";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    run.error = output_path + ": " + std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(program, argv, env.data());
    ::_exit(127);
  }
  ::close(fd);
  if (pid < 0) {
    run.error = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &run.status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
  }
  run.finished = done > 0;
  if (done < 0) run.error = std::string("waitpid: ") + std::strerror(errno);
  std::ostringstream log;
  log << std::ifstream(output_path).rdbuf();
  run.output = log.str();
  return run;
}

// One case of a table run in its child: the child is told the case's name and where to write its result,
// both in a folder of its own, since the same case may run at once in another build's tests.
class TableCaseRun {
 public:
  TableCaseRun(const std::string& child, const std::string& filter, std::string_view case_variable,
               std::string_view result_variable, const std::string& case_name, std::chrono::minutes guard)
      : dir_(child + "_case"),
        result_path_((dir_.path() / (case_name + ".txt")).string()),
        run_(run_child_case(
            child, filter,
            {std::string(case_variable) + "=" + case_name, std::string(result_variable) + "=" + result_path_},
            (dir_.path() / (case_name + ".log")).string(), guard)) {}

  const ChildCase& run() const { return run_; }
  // The file the child wrote its result to, while this run lives.
  const std::string& result_path() const { return result_path_; }

 private:
  TempDir dir_;
  std::string result_path_;
  ChildCase run_;
};

}  // namespace tessaly::testing
