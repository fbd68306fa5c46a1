#include "crash_helper/register.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/folders.hpp"
#include "core/thread_start.hpp"
#include "crash_helper/crash_message.hpp"
#include "crash_helper/runtime_exception_helper.h"
#include "crash_helper/signal_handler.hpp"

extern char** environ;

namespace tessaly::crash_helper {
namespace {

constexpr std::array kCrashSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

Error system_error(int error, std::string_view what) {
  return Error::windows(PlatformError(error, fmt::format("{}: {}", what, std::strerror(error))));
}

// This thread's alternate signal stack, so that a stack overflow still reaches the handler; the one that
// was there before comes back when the thread ends.
class AlternateStack {
 public:
  AlternateStack() {
    const long min = ::sysconf(_SC_MINSIGSTKSZ);
    // The handler itself needs a few KiB (its message holds a full context); a sanitizer needs more.
    size_ = std::max<std::size_t>(64 * 1024, min > 0 ? static_cast<std::size_t>(min) * 4 : 0);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (size_ + page - 1) / page * page;
    // One guard page below, so that an overflow of the handler's own stack faults instead of writing on.
    void* base = ::mmap(nullptr, size_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
      error_ = errno;
      return;
    }
    (void)::mprotect(base, page, PROT_NONE);  // without the guard the stack still works
    mapping_ = base;
    mapped_ = size_ + page;
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = size_;
    if (::sigaltstack(&stack, &previous_) != 0) error_ = errno;
  }
  ~AlternateStack() {
    if (mapping_ == nullptr) return;
    if (error_ == 0) {
      if ((previous_.ss_flags & SS_DISABLE) == 0) {
        (void)::sigaltstack(&previous_, nullptr);
      } else {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        (void)::sigaltstack(&off, nullptr);
      }
    }
    (void)::munmap(mapping_, mapped_);
  }
  AlternateStack(const AlternateStack&) = delete;
  AlternateStack& operator=(const AlternateStack&) = delete;

  int error() const { return error_; }

 private:
  void* mapping_ = nullptr;
  std::size_t size_ = 0, mapped_ = 0;
  stack_t previous_{};
  int error_ = 0;
};

int install_alternate_stack() {
  thread_local AlternateStack stack;
  return stack.error();
}

// Runs on each thread core starts; a thread without its stack still gets its crashes reported, except a
// stack overflow.
void thread_start_hook() { (void)install_alternate_stack(); }

Result<int> start_monitor(const std::filesystem::path& monitor, const std::filesystem::path& helper) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected(system_error(errno, "Failed to create the crash monitor's socket"));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // dup2 clears close-on-exec on the monitor's end, also when it is already fd 3.
  posix_spawn_file_actions_adddup2(&actions, fds[1], kMonitorSocketFd);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::string monitor_arg = monitor.string(), helper_arg = helper.string();
  char* argv[] = {monitor_arg.data(), helper_arg.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, monitor.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::unexpected(system_error(spawned, fmt::format("Failed to start the crash monitor {}", monitor_arg)));
  }
  // Where the kernel restricts ptrace to ancestors, the monitor (our child) needs our leave to read the
  // crashed process. EINVAL: no such restriction is built in, nothing to grant.
  if (::prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0) != 0 && errno != EINVAL)
    return std::unexpected(system_error(errno, "Failed to let the crash monitor trace the program"));
  return fds[0];
}

}  // namespace

Result<void> register_runtime_exception_module() {
  const auto exe = TESSALY_TRY(core::executable_path());
  if (!exe.has_parent_path() || exe.parent_path() == exe)
    return std::unexpected(Error::whatever("Executable path unexpectedly has no parent"));
  const auto folder = core::program_folders_for(exe.parent_path()).helpers;
  const int socket = TESSALY_TRY(start_monitor(folder / kMonitorFile, folder / TESSALY_RUNTIME_EXCEPTION_HELPER_FILE));
  set_monitor_socket(socket);

  if (const int error = install_alternate_stack())
    return std::unexpected(system_error(error, "Failed to install the main thread's alternate signal stack"));
  core::set_thread_start_hook(&thread_start_hook);

  struct sigaction action {};
  action.sa_sigaction = &crash_signal_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kCrashSignals) {
    if (::sigaction(signal, &action, nullptr) != 0)
      return std::unexpected(
          system_error(errno, fmt::format("Failed to install the crash handler for signal {}", signal)));
  }
  return {};
}

}  // namespace tessaly::crash_helper
