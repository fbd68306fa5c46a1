#include "core/thread_start.hpp"

#include <atomic>

namespace tessaly::core {
namespace {
std::atomic<ThreadStartHook> hook{nullptr};
}  // namespace

void set_thread_start_hook(ThreadStartHook h) { hook.store(h, std::memory_order_release); }

void run_thread_start_hook() {
  if (const auto h = hook.load(std::memory_order_acquire)) h();
}

}  // namespace tessaly::core
