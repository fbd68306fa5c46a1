// A program that registers the crash report helper as the application does at start-up, then ends the way
// its first argument says: by a crash on a worker thread beside three others, by crashes on two threads at
// once, by abort(), by a stack overflow on a thread of core's run time, after killing its monitor, by a crash
// or a kill of its own after hiding the window its second argument names from the compositing manager (as
// the overlay does), or normally. It prints its monitor's process id first ("monitor <pid>").

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "crash_helper/register.hpp"
#include "platform/cloak_record.hpp"

namespace {

int* volatile null_pointer = nullptr;

[[gnu::noinline, gnu::no_sanitize("undefined")]] void crash_by_null_dereference() { *null_pointer = 42; }

[[gnu::noinline]] void crash_by_abort() { std::abort(); }

volatile int never_reached_depth = -1;

// Each frame keeps a page alive so the overflow comes soon; the sum keeps the compiler from flattening it.
[[gnu::noinline]] int recurse_forever(int depth) {
  if (depth == never_reached_depth) return 0;
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  return recurse_forever(depth + 1) + page[0];
}

pid_t monitor_pid() {
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  pid_t pid = 0;
  children >> pid;
  return pid;
}

// The crash on a worker while three other threads (main included) live.
[[noreturn]] void crash_on_worker() {
  std::latch running(2);
  std::latch never(1);
  std::thread idle_a([&] {
    running.count_down();
    never.wait();
  });
  std::thread idle_b([&] {
    running.count_down();
    never.wait();
  });
  running.wait();
  std::thread worker([] { crash_by_null_dereference(); });
  worker.join();
  std::abort();  // not reached
}

// Two threads crash at once: one is reported, the other waits for the process to end.
[[noreturn]] void crash_on_two_workers() {
  std::latch start(2);
  auto crash = [&] {
    start.arrive_and_wait();
    crash_by_null_dereference();
  };
  std::thread a(crash), b(crash);
  a.join();
  std::abort();  // not reached
}

[[noreturn]] void overflow_on_core_thread() {
  auto handle = tessaly::core::Runtime::global().spawn_blocking([] { return recurse_forever(0); });
  (void)handle.wait_for(std::chrono::hours(1));
  std::abort();  // not reached
}

// Hides `window` as the overlay does, recorded on the root for the monitor to give back.
void hide_window(const char* window_text) {
  namespace record = tessaly::platform::cloak_record;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) std::abort();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto window = static_cast<xcb_window_t>(std::strtoul(window_text, nullptr, 0));
  const record::Entry entry{record::new_holder(), window, window, record::read_opacity(c, window), std::nullopt};
  if (!record::hold(c, root, entry)) std::abort();
  record::write_opacity(c, window, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // done before the end
}

}  // namespace

int main(int argc, char** argv) {
  if (auto registered = tessaly::crash_helper::register_runtime_exception_module(); !registered) {
    std::fprintf(stderr, "%s\n", tessaly::error_chain_text(registered.error()).c_str());
    return 1;
  }
  const pid_t monitor = monitor_pid();
  std::printf("monitor %d\n", monitor);
  std::fflush(stdout);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "segv-on-worker") crash_on_worker();
  if (mode == "segv-on-two-workers") crash_on_two_workers();
  if (mode == "abort") crash_by_abort();
  if (mode == "overflow-on-core-thread") overflow_on_core_thread();
  if (mode == "kill-monitor") {
    ::kill(monitor, SIGKILL);
    int status = 0;
    ::waitpid(monitor, &status, 0);  // gone, its socket end closed
    crash_by_null_dereference();
  }
  if (mode == "hide-window-then-segv" && argc > 2) {
    hide_window(argv[2]);
    crash_by_null_dereference();
  }
  if (mode == "hide-window-then-kill" && argc > 2) {
    hide_window(argv[2]);
    ::raise(SIGKILL);
  }
  if (mode == "exit") return 0;
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
