/*
 * Runs plain jobs, blocking jobs and coroutines on a small run time and checks what their handles
 * report: a value, a panic or a time-out. Copies of a handle share one task, so threads can block
 * in wait() while coroutines suspend in join() for the same result. Waiting leaves the value in
 * that shared state, whereas take() moves it out. Gates hold a job until the test has seen it
 * unfinished, so those checks do not depend on how fast a thread starts.
 */
#include "core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.hpp"
#include "core/panic.hpp"
#include "gate.hpp"

namespace tessaly::core {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  // Made anew for each test and destroyed after the test's locals, so a task that captures a local
  // by reference must have finished before the test body returns.
  Runtime rt{RuntimeOptions{.worker_threads = 2}};
};

TEST_F(RuntimeTest, PanickingBodiesReportPanickedWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<JoinHandle<int>(Runtime&)> spawn;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"worker job", [](Runtime& r) { return r.spawn([]() -> int { TESSALY_PANIC("boom {}", 1); }); }, "boom 1"},
      {"blocking job", [](Runtime& r) { return r.spawn_blocking([]() -> int { TESSALY_PANIC("boom {}", 2); }); },
       "boom 2"},
      {"coroutine",
       [](Runtime& r) {
         return r.spawn([]() -> boost::asio::awaitable<int> {
           // Suspends once, so that the panic comes from a resumed coroutine and not from its
           // first run.
           co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
           TESSALY_PANIC("boom {}", 3);
         });
       },
       "boom 3"},
      // A foreign exception is a programming error too; its text becomes the message.
      {"foreign exception",
       [](Runtime& r) { return r.spawn_blocking([]() -> int { throw std::runtime_error("not ours"); }); }, "not ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.spawn(rt).wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_panic());
    // The error's text is the same for every panic; the message of its own is in the payload.
    EXPECT_EQ(result.error().text(), "panicked");
    ASSERT_TRUE(result.error().panic.has_value());
    EXPECT_EQ(result.error().panic->payload, c.message);
    EXPECT_EQ(fmt::format("{}", result.error()), "panicked");
  }
}

TEST_F(RuntimeTest, EveryWaiterOfOneHandleGetsTheValue) {
  Gate gate;
  auto task = rt.spawn_blocking([f = gate.future] {
    f.wait();
    return std::string("done");
  });

  std::vector<std::future<JoinResult<std::string>>> thread_waits;
  // The async policy gives each wait a thread of its own; a deferred one would not start before
  // get().
  for (int i = 0; i < 3; ++i) thread_waits.push_back(std::async(std::launch::async, [task] { return task.wait(); }));
  std::vector<JoinHandle<std::string>> coroutine_waits;
  for (int i = 0; i < 3; ++i) {
    coroutine_waits.push_back(rt.spawn([task]() -> boost::asio::awaitable<std::string> {
      // Suspends without occupying a worker, so three waiting coroutines fit on two threads.
      auto r = co_await task.join();
      co_return r ? *r : std::string("error");
    }));
  }
  // Certain to hold, since the gate is still closed.
  EXPECT_FALSE(task.is_finished());
  gate.open();

  for (auto& w : thread_waits) EXPECT_EQ(w.get(), "done");
  for (auto& w : coroutine_waits) EXPECT_EQ(w.wait(), "done");
  // A finished task answers every later wait the same way.
  EXPECT_EQ(task.wait(), "done");
  EXPECT_TRUE(task.is_finished());
}

TEST_F(RuntimeTest, ATakenValueEndsWithItsTakerWhoeverLetsGoOfTheTaskLast) {
  // Counts the live values a task returned and records the thread that ended the last one.
  struct Returned {
    explicit Returned(std::atomic<int>* live, std::atomic<std::thread::id>* ended_on) : live(live), ended_on(ended_on) {
      ++*live;
    }
    ~Returned() {
      // Stored before the count drops, so whoever reads zero also finds the thread that ended the
      // value.
      ended_on->store(std::this_thread::get_id());
      --*live;
    }
    std::atomic<int>* live;
    std::atomic<std::thread::id>* ended_on;
  };
  std::atomic<int> live = 0;
  std::atomic<std::thread::id> ended_on;
  Gate gate;
  auto task = rt.spawn_blocking([&live, &ended_on, f = gate.future] {
    f.wait();
    return std::make_shared<Returned>(&live, &ended_on);
  });
  // Holds the task's state as the completing thread does for a moment after it wakes the waiter.
  const JoinHandle<std::shared_ptr<Returned>> late_holder = task;
  gate.open();
  {
    // Taking consumes this handle and moves the value out; it then ends with this block, on this
    // thread.
    auto taken = std::move(task).take();
    ASSERT_TRUE(taken.has_value());
    ASSERT_NE(*taken, nullptr);
    EXPECT_EQ(live, 1);
  }
  // late_holder still keeps the task's state alive here, so zero means that the state no longer
  // owns the value.
  EXPECT_EQ(live, 0) << "the task's state kept the value";
  EXPECT_EQ(ended_on.load(), std::this_thread::get_id());
  // The state stays finished; what was taken is no longer in it.
  EXPECT_TRUE(late_holder.is_finished());
  // A shared_ptr that has been moved from is null, and that is what later waiters get.
  EXPECT_EQ(late_holder.wait().value(), nullptr);
}

TEST_F(RuntimeTest, TimeOutReportsTimedOutAndLeavesTheTaskRunning) {
  Gate gate;
  auto task = rt.spawn_blocking([f = gate.future] {
    f.wait();
    return 7;
  });

  // The gate is closed, so this wait can only run out.
  const auto blocking = task.wait_for(20ms);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_TRUE(blocking.error().is_timed_out());
  EXPECT_EQ(blocking.error().text(), "timed out");

  // Two results are nested: the outer one is the spawned coroutine's own and succeeds, the inner
  // one is the timed join and fails.
  const auto awaited =
      rt.spawn([task]() -> boost::asio::awaitable<JoinResult<int>> { co_return co_await task.join_for(20ms); }).wait();
  ASSERT_TRUE(awaited.has_value());
  ASSERT_FALSE(awaited->has_value());
  EXPECT_TRUE(awaited->error().is_timed_out());

  gate.open();
  // The time-outs gave up the waiting only, not the task, which still delivers 7.
  EXPECT_EQ(task.wait(), 7);
  // A finished task answers even with no time to wait.
  EXPECT_EQ(task.wait_for(0ms), 7);
  // A time-out long enough to overflow a time point means no time-out.
  EXPECT_EQ(task.wait_for(std::chrono::hours::max()), 7);
}

TEST_F(RuntimeTest, ACallableCoroutineKeepsItsCapturesAliveAcrossSuspensions) {
  // A unique_ptr makes the callable move-only, so spawn() has to accept one that cannot be copied.
  auto text = std::make_unique<std::string>("captured");
  // A coroutine lambda's captures live in the closure object, not in the coroutine's frame. The
  // run time must therefore keep the closure until the end, or text would dangle after the timer.
  auto task = rt.spawn([text = std::move(text)]() -> boost::asio::awaitable<std::size_t> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return text->size();
  });
  EXPECT_EQ(task.wait(), 8u);
}

TEST_F(RuntimeTest, SpawnedTasksRunOnTheirPools) {
  const auto caller = std::this_thread::get_id();
  auto worker = rt.spawn([] { return current_thread_name(); });
  auto blocking = rt.spawn_blocking([] { return current_thread_name(); });
  auto coroutine = rt.spawn([]() -> boost::asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
  // rfind from position 0 is a prefix test; what follows the prefix is left open.
  EXPECT_EQ(worker.wait()->rfind("tessaly-worker-", 0), 0u);
  EXPECT_EQ(blocking.wait(), "tessaly-blocking");
  EXPECT_NE(coroutine.wait(), caller);
  EXPECT_EQ(rt.worker_count(), 2u);
}

}  // namespace
}  // namespace tessaly::core
