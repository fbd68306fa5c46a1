/*
 * Exercises two channels with a single receiver: one queues every value, the other keeps only the
 * newest unread one. In both, values already sent outlive the senders, and the receiver reads
 * Closed only after the last sender is gone and nothing is left to read. A send to a missing
 * receiver returns the value to the caller. Several tests let a send or a close race the receiver
 * on purpose and accept only results that are right in either order.
 */
#include "core/channel.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channel_test_support.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tessaly::core {
namespace {

using namespace std::chrono_literals;

// ---- Unbounded ----------------------------------------------------------------------------------------

TEST(UnboundedChannel, SendAfterTheReceiverIsGoneHandsTheMessageBack) {
  // A move-only type shows that sending and handing back work without a copy.
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());

  auto message = std::make_unique<int>(2);
  // The address is noted before the move, to prove below that the very same object comes back and
  // not a new one.
  int* const original = message.get();
  auto sent = tx.send(std::move(message));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().get(), original);
}

TEST(UnboundedChannel, ClosedOnlyAfterEverySenderIsGoneAndTheQueueIsRead) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(is(rx.try_recv(), RecvError::Kind::Empty));
  EXPECT_TRUE(is(rx.recv_for(1ms), RecvError::Kind::TimedOut));

  // A copied sender counts as a sender of its own; the optional lets the test drop it at a chosen
  // moment.
  std::optional<Sender<int>> clone = tx;
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(clone->send(2).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);  // one sender left: still open
  clone.reset();
  EXPECT_EQ(rx.recv(), 2);  // queued values outlive the senders
  EXPECT_TRUE(is(rx.recv(), RecvError::Kind::Closed));
  EXPECT_TRUE(is(rx.try_recv(), RecvError::Kind::Closed));
  // A closed and empty channel answers at once; if this waited for its time-out, the test would
  // take an hour.
  EXPECT_TRUE(is(rx.recv_for(1h), RecvError::Kind::Closed));
}

TEST(UnboundedChannel, BlockedReceiverWakesForAValueAndForTheClose) {
  auto [tx, rx] = unbounded_channel<std::string>();
  auto got = std::async(std::launch::async, [&rx] {
    auto first = rx.recv();
    auto second = rx.recv();
    return std::pair(first, second);
  });
  // The value and the close may both arrive before the receiver first waits; it must still see
  // them in this order.
  ASSERT_TRUE(tx.send("hello").has_value());
  { auto gone = std::move(tx); }
  const auto [first, second] = got.get();
  EXPECT_EQ(first, "hello");
  EXPECT_TRUE(is(second, RecvError::Kind::Closed));
}

TEST(UnboundedChannel, ManySendersDeliverEveryMessage) {
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the sender. The original is dropped after the loop, so the
    // channel closes when the last thread is done and the receive loop can end.
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(t * kEach + i).has_value());
    });
  }
  { auto gone = std::move(tx); }
  // Starts at -1 because sender 0's first message is 0 and must compare as greater.
  std::vector<int> last(kThreads, -1);
  int count = 0;
  for (auto value = rx.recv(); value; value = rx.recv()) {
    // Each sender's messages arrive in the order it sent them.
    const int t = *value / kEach;
    // The quotient names the sender: 2005 / 1000 is 2, for message 5 of sender 2. Messages of
    // different senders may interleave, so order is checked per sender only.
    EXPECT_LT(last[t], *value);
    last[t] = *value;
    ++count;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(UnboundedChannel, CoroutineReceiveTimesOutWithoutLosingALaterValue) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = unbounded_channel<int>();
  // Three receives cover both outcomes. If the value beats the time-out, the results are 5,
  // Closed, Closed; otherwise they are TimedOut, 5, Closed.
  auto task = rt.spawn([&rx]() -> boost::asio::awaitable<std::vector<RecvResult<int>>> {
    std::vector<RecvResult<int>> results;
    results.push_back(co_await rx.async_recv_for(1ms));
    results.push_back(co_await rx.async_recv());
    results.push_back(co_await rx.async_recv());
    co_return results;
  });
  // The send races the 1 ms time-out; whichever wins, the value comes out exactly once.
  ASSERT_TRUE(tx.send(5).has_value());
  { auto gone = std::move(tx); }
  const auto results = task.wait();
  ASSERT_TRUE(results.has_value());
  const auto& r = *results;
  if (r[0].has_value()) {
    EXPECT_EQ(r[0], 5);
    // The value is already used up, so the second receive must see the close and not the same
    // value again.
    EXPECT_TRUE(is(r[1], RecvError::Kind::Closed));
  } else {
    EXPECT_TRUE(is(r[0], RecvError::Kind::TimedOut));
    EXPECT_EQ(r[1], 5);
  }
  EXPECT_TRUE(is(r[2], RecvError::Kind::Closed));
}

TEST(UnboundedChannel, ClosedBecomesTheChannelReceiveError) {
  const Error error = RecvError::closed().to_error();
  EXPECT_EQ(error.kind(), Error::Kind::ChannelRecv);
  // Checked with an assert because the next line dereferences this pointer.
  ASSERT_NE(error.source_as<GeneralError>(), nullptr);
  EXPECT_EQ(error.source_as<GeneralError>()->message(), "receiving on a closed channel");
  EXPECT_EQ(RecvError::lagged(3).text(), "channel lagged by 3");
}

// ---- Newest wins --------------------------------------------------------------------------------------

TEST(NewestChannel, ANewValueReplacesAnUnreadOne) {
  auto [tx, rx] = newest_channel<int>();
  // A successful send carries a flag that tells whether an unread value was replaced, so false
  // here is not a failure.
  EXPECT_EQ(tx.send(1), false);
  EXPECT_EQ(tx.send(2), true);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_TRUE(is(rx.try_recv(), RecvError::Kind::Empty));
  EXPECT_EQ(tx.send(3), false);  // the slot was read: nothing replaced
  { auto gone = std::move(tx); }
  // The unread value is still delivered after the sender has gone; only the next receive reads
  // Closed.
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_TRUE(is(rx.recv(), RecvError::Kind::Closed));
}

TEST(NewestChannel, SendAfterTheReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = newest_channel<std::string>();
  { auto gone = std::move(rx); }
  const auto sent = tx.send("frame");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "frame");
  EXPECT_TRUE(tx.is_closed());
}

TEST(NewestChannel, CoroutineReceiverGetsTheNewest) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = newest_channel<int>();
  // Both sends finish before the coroutine is spawned, so it always finds 2 and the result depends
  // on no timing.
  ASSERT_EQ(tx.send(1), false);
  ASSERT_EQ(tx.send(2), true);
  auto task = rt.spawn([&rx]() -> boost::asio::awaitable<RecvResult<int>> { co_return co_await rx.async_recv(); });
  EXPECT_EQ(joined(task), 2);
}
}  // namespace
}  // namespace tessaly::core
