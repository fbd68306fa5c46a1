// The run time's life cycle: aborted tasks, the blocking pool's threads, shutdown with tasks unfinished,
// the process-wide run time. Apart from runtime_test.cpp so that neither file takes long to compile.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "gate.hpp"

namespace tessaly::core {
namespace {

TEST(RuntimeAbort, CancelsACoroutineAtItsNextSuspension) {
  Runtime rt{RuntimeOptions{.worker_threads = 2}};
  using Body = std::function<boost::asio::awaitable<void>()>;
  struct Case {
    const char* name;
    std::function<Body(Runtime&, std::shared_ptr<Receiver<int>>)> body;
  };
  const std::vector<Case> cases = {
      {"asio timer",
       [](Runtime&, std::shared_ptr<Receiver<int>>) -> Body {
         return []() -> boost::asio::awaitable<void> {
           boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
           co_await timer.async_wait(boost::asio::use_awaitable);
         };
       }},
      {"channel receive",
       [](Runtime&, std::shared_ptr<Receiver<int>> rx) -> Body {
         return [rx]() -> boost::asio::awaitable<void> { (void)co_await rx->async_recv(); };
       }},
      {"join of another task",
       [](Runtime& r, std::shared_ptr<Receiver<int>> rx) -> Body {
         // Waits until the case's sender goes, after the abort.
         auto never = r.spawn([rx]() -> boost::asio::awaitable<int> {
           auto value = co_await rx->async_recv();
           co_return value.value_or(0);
         });
         return [never]() -> boost::asio::awaitable<void> { (void)co_await never.join(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded_channel<int>();
    auto body = c.body(rt, std::make_shared<Receiver<int>>(std::move(rx)));
    auto reached = std::make_shared<std::promise<void>>();
    auto after = std::make_shared<std::atomic<bool>>(false);
    auto task = rt.spawn([body, reached, after]() -> boost::asio::awaitable<void> {
      reached->set_value();
      co_await body();
      after->store(true);
    });
    reached->get_future().wait();
    task.abort();
    const auto result = task.wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(result.error().text(), "cancelled");
    EXPECT_FALSE(after->load());
  }
}

TEST(RuntimeAbort, AfterTheEndKeepsTheOutcome) {
  Runtime rt{RuntimeOptions{.worker_threads = 2}};
  auto task = rt.spawn([] { return 5; });
  ASSERT_EQ(task.wait(), 5);
  task.abort();
  EXPECT_EQ(task.wait(), 5);
}

TEST(RuntimeAbort, ATaskAbortedBeforeItStartsNeverRuns) {
  struct Case {
    const char* name;
    // Occupies the pool the second task needs, so that the second one waits in its queue.
    std::function<JoinHandle<void>(Runtime&, std::shared_future<void>)> occupy;
    std::function<JoinHandle<void>(Runtime&, std::atomic<bool>&)> spawn;
  };
  const std::vector<Case> cases = {
      {"blocking job", [](Runtime& r, std::shared_future<void> f) { return r.spawn_blocking([f] { f.wait(); }); },
       [](Runtime& r, std::atomic<bool>& ran) { return r.spawn_blocking([&ran] { ran = true; }); }},
      {"coroutine", [](Runtime& r, std::shared_future<void> f) { return r.spawn([f] { f.wait(); }); },
       [](Runtime& r, std::atomic<bool>& ran) {
         return r.spawn([&ran]() -> boost::asio::awaitable<void> {
           ran = true;
           co_return;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran = false;
    std::optional<JoinHandle<void>> queued;
    {
      Runtime rt(RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1});
      Gate gate;
      auto busy = c.occupy(rt, gate.future);
      queued = c.spawn(rt, ran);
      queued->abort();
      // Cancelled at once, while the only thread it could run on is still busy.
      const auto result = queued->wait();
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is_cancelled());
      gate.open();
      EXPECT_TRUE(busy.wait().has_value());
    }
    EXPECT_FALSE(ran.load());
    // The handle outlives its run time without holding on to any of its parts.
    EXPECT_TRUE(queued->wait().error().is_cancelled());
  }
}

TEST(RuntimeBlockingPool, GrowsForBlockedJobsAndReplacesThreadsThatIdledOut) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_keep_alive = std::chrono::milliseconds(0)});
  // Three jobs that all block at once each get a thread of their own.
  Gate gate;
  std::vector<JoinHandle<void>> blocked;
  std::atomic<int> inside = 0;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(rt.spawn_blocking([&inside, f = gate.future] {
      ++inside;
      f.wait();
    }));
  }
  while (inside.load() < 3) std::this_thread::yield();
  EXPECT_EQ(rt.blocking_thread_count(), 3u);
  gate.open();
  for (auto& b : blocked) EXPECT_TRUE(b.wait().has_value());

  // With no keep-alive every thread leaves once idle; the next job gets a fresh one.
  while (rt.blocking_thread_count() != 0) std::this_thread::yield();
  EXPECT_EQ(rt.spawn_blocking([] { return 2; }).wait(), 2);
}

TEST(RuntimeShutdown, UnfinishedTasksReportCancelled) {
  std::optional<JoinHandle<int>> suspended;
  std::optional<JoinHandle<void>> queued;
  std::thread releaser;
  Gate started;
  Gate gate;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 1});
    suspended = rt.spawn([&started]() -> boost::asio::awaitable<int> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      started.open();
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return 1;
    });
    started.future.wait();
    auto busy = rt.spawn_blocking([f = gate.future] { f.wait(); });
    queued = rt.spawn_blocking([] {});
    // The run time drops the queued job first, then waits for the running one: open its gate only then.
    releaser = std::thread([q = *queued, &gate] {
      (void)q.wait();
      gate.open();
    });
    // rt ends here.
  }
  releaser.join();
  const auto s = suspended->wait();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_cancelled());
  const auto q = queued->wait();
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(q.error().is_cancelled());
}

TEST(RuntimeGlobal, IsOneRunTimeForTheProcess) {
  EXPECT_EQ(&Runtime::global(), &Runtime::global());
  EXPECT_GE(Runtime::global().worker_count(), 2u);
  EXPECT_EQ(Runtime::global().spawn([] { return 3; }).wait(), 3);
}

}  // namespace
}  // namespace tessaly::core
