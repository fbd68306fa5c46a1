/*
 * Exercises a channel that carries at most one value. The sender uses itself up by sending, and
 * the receiver then reads that value once and Closed from there on. If either end leaves early the
 * other learns of it: the receiver reads Closed, while the sender gets its value back. Blocking,
 * timed, non-blocking and coroutine receives are covered.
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

TEST(OneshotChannel, TheReceiverLearnsThatTheSenderLeftWithoutSending) {
  auto [tx, rx] = oneshot_channel<int>();
  // The receiver may start waiting before or after the sender is dropped; both orders must end in
  // Closed.
  auto got = std::async(std::launch::async, [&rx] { return rx.recv(); });
  { auto gone = std::move(tx); }
  EXPECT_TRUE(is(got.get(), RecvError::Kind::Closed));
}

TEST(OneshotChannel, DeliversItsOneValueThenReadsClosed) {
  auto [tx, rx] = oneshot_channel<std::string>();
  // With the sender alive and nothing sent, a poll says Empty and a timed wait says TimedOut;
  // neither uses up the channel.
  EXPECT_TRUE(is(rx.try_recv(), RecvError::Kind::Empty));
  EXPECT_TRUE(is(rx.recv_for(1ms), RecvError::Kind::TimedOut));
  // Sending needs an rvalue sender, which makes the single use visible at the call.
  ASSERT_TRUE(std::move(tx).send("answer").has_value());
  EXPECT_EQ(rx.recv(), "answer");
  EXPECT_TRUE(is(rx.recv(), RecvError::Kind::Closed));
}

TEST(OneshotChannel, SendAfterTheReceiverIsGoneHandsTheValueBack) {
  auto [tx, rx] = oneshot_channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  const auto sent = std::move(tx).send("late");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "late");
}

TEST(OneshotChannel, CoroutineReceiverSeesValueOrClose) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx1, rx1] = oneshot_channel<int>();
  auto [tx2, rx2] = oneshot_channel<int>();
  // The receivers are captured by reference, so they must outlive the task; the wait below sees to
  // that.
  auto task = rt.spawn([&rx1, &rx2]() -> boost::asio::awaitable<std::pair<RecvResult<int>, RecvResult<int>>> {
    auto a = co_await rx1.async_recv();
    auto b = co_await rx2.async_recv();
    co_return std::pair(a, b);
  });
  ASSERT_TRUE(std::move(tx1).send(4).has_value());
  { auto gone = std::move(tx2); }
  const auto result = task.wait();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, RecvResult<int>(4));
  EXPECT_TRUE(is(result->second, RecvError::Kind::Closed));
}

}  // namespace
}  // namespace tessaly::core
