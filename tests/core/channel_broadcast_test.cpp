/*
 * Exercises a channel in which each receiver gets its own view of every value sent after it
 * subscribed. A send returns how many receivers it reached, or hands the value back if there are
 * none. The capacity bounds how far a receiver may fall behind before it loses the oldest values.
 * Ends are dropped by moving them into a short-lived local named gone, which destroys them at a
 * chosen point.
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

TEST(BroadcastChannel, EachReceiverSeesWhatWasSentAfterItSubscribed) {
  auto [tx, first] = broadcast_channel<int>(4);
  ASSERT_EQ(tx.send(1), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  ASSERT_EQ(tx.send(2), 2u);

  EXPECT_EQ(first.recv(), 1);
  EXPECT_EQ(first.recv(), 2);
  EXPECT_EQ(second.recv(), 2);
  // This receiver has read everything, but the sender still lives, so the answer is Empty and not
  // yet Closed.
  EXPECT_TRUE(is(second.try_recv(), RecvError::Kind::Empty));

  { auto gone = std::move(tx); }
  EXPECT_TRUE(is(first.recv(), RecvError::Kind::Closed));
  EXPECT_TRUE(is(second.recv(), RecvError::Kind::Closed));
}

TEST(BroadcastChannel, ALaggingReceiverIsToldHowManyItMissedThenGoesOn) {
  auto [tx, slow] = broadcast_channel<int>(2);
  auto fast = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(tx.send(i).has_value());
    // Reading after each send keeps this receiver within the capacity; the slow one must not hold
    // up the sends.
    ASSERT_EQ(fast.recv(), i);
  }
  const auto lag = slow.recv();
  ASSERT_TRUE(is(lag, RecvError::Kind::Lagged));
  // Five values went through a capacity of 2, so 4 and 5 are kept and 5 - 2 = 3 were missed.
  EXPECT_EQ(lag.error().missed, 3u);
  EXPECT_EQ(slow.recv(), 4);  // the oldest value still kept
  EXPECT_EQ(slow.recv(), 5);
  EXPECT_TRUE(is(slow.try_recv(), RecvError::Kind::Empty));
}

TEST(BroadcastChannel, ValuesAreFreedOnceEveryReceiverHasReadOrLeft) {
  auto [tx, reader] = broadcast_channel<std::shared_ptr<int>>(8);
  auto leaver = tx.subscribe();
  auto value = std::make_shared<int>(1);
  ASSERT_EQ(tx.send(value), 2u);
  EXPECT_EQ(reader.recv(), value);
  EXPECT_GT(value.use_count(), 1);  // the leaver has not read it yet
  { auto gone = std::move(leaver); }
  // Only the local pointer is left: a receiver that leaves gives up its claim on values it never
  // read.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(BroadcastChannel, SendWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = broadcast_channel<std::string>(1);
  { auto gone = std::move(rx); }
  const auto sent = tx.send("item");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "item");
  // A receiver subscribed afterwards sees only what comes after it.
  auto late = tx.subscribe();
  ASSERT_EQ(tx.send("next"), 1u);
  EXPECT_EQ(late.recv(), "next");
}

TEST(BroadcastChannel, CoroutineReceiversEachGetTheValue) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, a] = broadcast_channel<int>(4);
  auto b = tx.subscribe();
  auto receive = [&rt](BroadcastReceiver<int>& rx) {
    return rt.spawn([&rx]() -> boost::asio::awaitable<RecvResult<int>> { co_return co_await rx.async_recv(); });
  };
  auto ta = receive(a);
  auto tb = receive(b);
  // Both subscriptions exist already, so the count is 2 and the value waits even if neither
  // coroutine has started.
  ASSERT_EQ(tx.send(9), 2u);
  EXPECT_EQ(joined(ta), 9);
  EXPECT_EQ(joined(tb), 9);
}

}  // namespace
}  // namespace tessaly::core
