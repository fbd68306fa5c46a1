#include "core/thread_start.hpp"

#include <gtest/gtest.h>

#include "core/runtime.hpp"

namespace tessaly::core {
namespace {

thread_local bool hook_ran = false;
void mark_thread() { hook_ran = true; }

// The run time's threads run the hook before any job they take, so a job sees it done on its own thread.
TEST(ThreadStartHook, RunsFirstOnTheRunTimesWorkersAndBlockingThreads) {
  set_thread_start_hook(&mark_thread);
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 1});
    auto worker = runtime.spawn([] { return hook_ran; });
    auto blocking = runtime.spawn_blocking([] { return hook_ran; });
    const auto on_worker = worker.wait();
    const auto on_blocking = blocking.wait();
    ASSERT_TRUE(on_worker.has_value());
    ASSERT_TRUE(on_blocking.has_value());
    EXPECT_TRUE(*on_worker);
    EXPECT_TRUE(*on_blocking);
  }
  set_thread_start_hook(nullptr);
  EXPECT_FALSE(hook_ran);  // this thread was not started by core
}

}  // namespace
}  // namespace tessaly::core
