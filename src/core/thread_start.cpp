#include "core/thread_start.hpp"

#include <atomic>
#include <future>
#include <memory>

namespace tessaly::core {
namespace {
// Process-wide: the crash monitor installs it once, and every thread the program starts runs it, whoever
// starts the thread.
std::atomic<ThreadStartHook> hook{nullptr};
}  // namespace

void set_thread_start_hook(ThreadStartHook h) { hook.store(h, std::memory_order_release); }

void run_thread_start_hook() {
  if (const auto h = hook.load(std::memory_order_acquire)) h();
}

bool join_within(std::thread& thread, std::chrono::nanoseconds limit) {
  if (!thread.joinable()) return true;
  // std::thread has no timed join: a waiter joins it and says when it has.
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread waiter = start_named_thread("thread-join", [thread = std::move(thread), joined]() mutable {
    thread.join();
    joined->set_value();
  });
  if (done.wait_for(limit) == std::future_status::ready) {
    waiter.join();
    return true;
  }
  waiter.detach();
  return false;
}

}  // namespace tessaly::core
