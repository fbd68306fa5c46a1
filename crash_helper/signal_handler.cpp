#include "crash_helper/signal_handler.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "crash_helper/crash_message.hpp"

namespace tessaly::crash_helper {
namespace {

constexpr long kAcknowledgementSeconds = 60;

std::atomic<int> monitor_socket{-1};
// The first crashing thread's id; 0 until a crash.
std::atomic<pid_t> crashing_thread{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

// The signal is blocked while its handler runs, so the raise is delivered, with the default action, as
// the handler returns.
void raise_again(int signal, pid_t tid) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  (void)::syscall(SYS_tgkill, ::getpid(), tid, signal);
}

long milliseconds_until(const timespec& deadline) {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1'000'000;
}

// Returns when the monitor acknowledges (the dump is closed), closes the socket, or the time is up.
void wait_for_acknowledgement(int fd) {
  timespec deadline{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kAcknowledgementSeconds;
  for (;;) {
    const long left = milliseconds_until(deadline);
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return;  // the acknowledgement, a hang-up or an error: either way the monitor is done
    if (ready == 0 || errno != EINTR) return;
  }
}

void report(int fd, pid_t tid, const siginfo_t* info, const ucontext_t* context) {
  CrashMessage message;
  message.pid = ::getpid();
  message.tid = tid;
  std::memcpy(&message.info, info, sizeof message.info);
  std::memcpy(&message.context, context, sizeof message.context);
  if (context->uc_mcontext.fpregs != nullptr) {
    std::memcpy(&message.fp_state, context->uc_mcontext.fpregs, sizeof message.fp_state);
    message.has_fp_state = 1;
  }
  // A monitor that is gone fails the send (the socket's peer closed): then nobody writes a dump.
  if (::send(fd, &message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) return;
  wait_for_acknowledgement(fd);
}

}  // namespace

void set_monitor_socket(int fd) { monitor_socket.store(fd); }

void crash_signal_handler(int signal, siginfo_t* info, void* context) {
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t first = 0;
  if (!crashing_thread.compare_exchange_strong(first, tid)) {
    // Another thread's crash is being reported, and the process ends with it.
    if (first != tid) {
      for (;;) ::pause();
    }
    // A crash inside this handler: end at once.
    raise_again(signal, tid);
    return;
  }
  if (const int fd = monitor_socket.load(); fd >= 0) report(fd, tid, info, static_cast<const ucontext_t*>(context));
  raise_again(signal, tid);
}

}  // namespace tessaly::crash_helper
