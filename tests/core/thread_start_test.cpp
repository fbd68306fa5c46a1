#include "core/thread_start.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "gate.hpp"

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

// A named thread: the hook first, then its name, then its body; a panic stops at its edge and is handed on.
TEST(ThreadStartHook, ANamedThreadRunsTheHookTakesItsNameAndStopsItsPanic) {
  set_thread_start_hook(&mark_thread);
  struct Seen {
    bool hook = false;
    std::string name;
    std::optional<std::string> panic;
  };
  const auto run = [](bool panics) {
    Seen seen;
    std::thread thread = start_named_thread(
        "test-thread",
        [&seen, panics] {
          seen.hook = hook_ran;
          seen.name = current_thread_name();
          if (panics) TESSALY_PANIC("on purpose");
        },
        [&seen](const PanicInfo& info) { seen.panic = info.payload.value_or("-"); });
    thread.join();
    return seen;
  };
  const Seen quiet = run(false);
  EXPECT_TRUE(quiet.hook);
  EXPECT_EQ(quiet.name, "test-thread");
  EXPECT_EQ(quiet.panic, std::nullopt);
  const Seen panicked = run(true);
  EXPECT_TRUE(panicked.hook);
  EXPECT_EQ(panicked.panic, "on purpose");
  set_thread_start_hook(nullptr);
}

// A thread that ends is joined; one that is still held when the limit passes is left running, and ends on
// its own once let go.
TEST(ThreadStartHook, JoinWithinALimitJoinsAnEndedThreadAndLeavesAHeldOne) {
  std::thread ending = start_named_thread("ends", [] {});
  EXPECT_TRUE(join_within(ending, std::chrono::hours(1)));
  EXPECT_FALSE(ending.joinable());

  auto gate = std::make_shared<Gate>();
  auto left = std::make_shared<std::promise<void>>();
  auto left_done = left->get_future();
  std::thread held = start_named_thread("held", [gate, left] {
    gate->future.wait();
    left->set_value();
  });
  EXPECT_FALSE(join_within(held, std::chrono::milliseconds(1)));
  EXPECT_FALSE(held.joinable()) << "no longer the caller's to join";
  gate->open();
  left_done.wait();

  std::thread none;
  EXPECT_TRUE(join_within(none, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tessaly::core
