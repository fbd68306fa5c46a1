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

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tessaly::core {
namespace {

using namespace std::chrono_literals;

template <class T>
bool is(const RecvResult<T>& result, RecvError::Kind kind) {
  return !result.has_value() && result.error().kind == kind;
}

// The value of a task that must have finished normally.
template <class T>
T joined(const JoinHandle<T>& task) {
  auto result = task.wait();
  if (!result) throw std::runtime_error(fmt::format("task {}", result.error()));
  return *std::move(result);
}

// ---- Unbounded ----------------------------------------------------------------------------------------

TEST(UnboundedChannel, SendAfterTheReceiverIsGoneHandsTheMessageBack) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());

  auto message = std::make_unique<int>(2);
  int* const original = message.get();
  auto sent = tx.send(std::move(message));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().get(), original);
}

TEST(UnboundedChannel, ClosedOnlyAfterEverySenderIsGoneAndTheQueueIsRead) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_TRUE(is(rx.try_recv(), RecvError::Kind::Empty));
  EXPECT_TRUE(is(rx.recv_for(1ms), RecvError::Kind::TimedOut));

  std::optional<Sender<int>> clone = tx;
  ASSERT_TRUE(tx.send(1).has_value());
  ASSERT_TRUE(clone->send(2).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);  // one sender left: still open
  clone.reset();
  EXPECT_EQ(rx.recv(), 2);  // queued values outlive the senders
  EXPECT_TRUE(is(rx.recv(), RecvError::Kind::Closed));
  EXPECT_TRUE(is(rx.try_recv(), RecvError::Kind::Closed));
  EXPECT_TRUE(is(rx.recv_for(1h), RecvError::Kind::Closed));
}

TEST(UnboundedChannel, BlockedReceiverWakesForAValueAndForTheClose) {
  auto [tx, rx] = unbounded_channel<std::string>();
  auto got = std::async(std::launch::async, [&rx] {
    auto first = rx.recv();
    auto second = rx.recv();
    return std::pair(first, second);
  });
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
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(t * kEach + i).has_value());
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> last(kThreads, -1);
  int count = 0;
  for (auto value = rx.recv(); value; value = rx.recv()) {
    // Each sender's messages arrive in the order it sent them.
    const int t = *value / kEach;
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
  ASSERT_NE(error.source_as<GeneralError>(), nullptr);
  EXPECT_EQ(error.source_as<GeneralError>()->message(), "receiving on a closed channel");
  EXPECT_EQ(RecvError::lagged(3).text(), "channel lagged by 3");
}

// ---- Newest wins --------------------------------------------------------------------------------------

TEST(NewestChannel, ANewValueReplacesAnUnreadOne) {
  auto [tx, rx] = newest_channel<int>();
  EXPECT_EQ(tx.send(1), false);
  EXPECT_EQ(tx.send(2), true);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_TRUE(is(rx.try_recv(), RecvError::Kind::Empty));
  EXPECT_EQ(tx.send(3), false);  // the slot was read: nothing replaced
  { auto gone = std::move(tx); }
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
  ASSERT_EQ(tx.send(1), false);
  ASSERT_EQ(tx.send(2), true);
  auto task = rt.spawn([&rx]() -> boost::asio::awaitable<RecvResult<int>> { co_return co_await rx.async_recv(); });
  EXPECT_EQ(joined(task), 2);
}

// ---- Broadcast ----------------------------------------------------------------------------------------

TEST(BroadcastChannel, EachReceiverSeesWhatWasSentAfterItSubscribed) {
  auto [tx, first] = broadcast_channel<int>(4);
  ASSERT_EQ(tx.send(1), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  ASSERT_EQ(tx.send(2), 2u);

  EXPECT_EQ(first.recv(), 1);
  EXPECT_EQ(first.recv(), 2);
  EXPECT_EQ(second.recv(), 2);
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
    ASSERT_EQ(fast.recv(), i);
  }
  const auto lag = slow.recv();
  ASSERT_TRUE(is(lag, RecvError::Kind::Lagged));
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
  ASSERT_EQ(tx.send(9), 2u);
  EXPECT_EQ(joined(ta), 9);
  EXPECT_EQ(joined(tb), 9);
}

// ---- One-shot -----------------------------------------------------------------------------------------

TEST(OneshotChannel, TheReceiverLearnsThatTheSenderLeftWithoutSending) {
  auto [tx, rx] = oneshot_channel<int>();
  auto got = std::async(std::launch::async, [&rx] { return rx.recv(); });
  { auto gone = std::move(tx); }
  EXPECT_TRUE(is(got.get(), RecvError::Kind::Closed));
}

TEST(OneshotChannel, DeliversItsOneValueThenReadsClosed) {
  auto [tx, rx] = oneshot_channel<std::string>();
  EXPECT_TRUE(is(rx.try_recv(), RecvError::Kind::Empty));
  EXPECT_TRUE(is(rx.recv_for(1ms), RecvError::Kind::TimedOut));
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

namespace tessaly::core {
namespace {

TEST(RecvEither, AMessageQueuedWhileFramesKeepComingGoesFirst) {
  auto [msg_tx, msg_rx] = unbounded_channel<int>();
  auto [frame_tx, frame_rx] = newest_channel<int>();
  std::atomic<bool> stop{false};
  // Frames arrive all the time; each message sent before a wait must be what that wait takes.
  std::thread frames([&, tx = frame_tx] {
    for (int i = 0; !stop.load(); ++i) (void)tx.send(i);
  });
  for (int m = 0; m < 2000; ++m) {
    ASSERT_TRUE(msg_tx.send(m));
    auto got = recv_either(msg_rx, frame_rx);
    ASSERT_EQ(got.index(), 0u) << "a frame was taken before message " << m;
    EXPECT_EQ(*std::get<0>(got), m);
  }
  stop.store(true);
  frames.join();
}

TEST(RecvEither, TakesTheFrameWhenNoMessageWaitsAndWakesForEither) {
  auto [msg_tx, msg_rx] = unbounded_channel<std::string>();
  auto [frame_tx, frame_rx] = newest_channel<int>();
  ASSERT_TRUE(frame_tx.send(1));
  ASSERT_TRUE(frame_tx.send(2));  // replaces 1
  auto got = recv_either(msg_rx, frame_rx);
  ASSERT_EQ(got.index(), 1u);
  EXPECT_EQ(*std::get<1>(got), 2);

  // Blocked on both: a frame from another thread wakes it, then a message does.
  auto waiter = std::async(std::launch::async, [&] { return recv_either(msg_rx, frame_rx); });
  ASSERT_TRUE(frame_tx.send(3));
  auto woken = waiter.get();
  ASSERT_EQ(woken.index(), 1u);
  EXPECT_EQ(*std::get<1>(woken), 3);
  auto waiter2 = std::async(std::launch::async, [&] { return recv_either(msg_rx, frame_rx); });
  ASSERT_TRUE(msg_tx.send("return"));
  auto woken2 = waiter2.get();
  ASSERT_EQ(woken2.index(), 0u);
  EXPECT_EQ(*std::get<0>(woken2), "return");
}

TEST(RecvEither, NothingIsLostUnderConcurrentSenders) {
  constexpr int kMessages = 3000;
  constexpr int kFrames = 20000;
  auto [msg_tx, msg_rx] = unbounded_channel<int>();
  auto [frame_tx, frame_rx] = newest_channel<int>();
  std::thread messages([tx = std::move(msg_tx)] {
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(tx.send(i));
  });
  std::thread frames([tx = std::move(frame_tx)] {
    for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(tx.send(i));
  });
  int next_message = 0;
  int last_frame = -1;
  bool messages_closed = false;
  bool frames_closed = false;
  // Whichever channel closes first, the other is then drained with its plain receive.
  while (!messages_closed && !frames_closed) {
    auto got = recv_either(msg_rx, frame_rx);
    if (got.index() == 0) {
      auto& r = std::get<0>(got);
      if (!r) {
        EXPECT_EQ(r.error(), RecvError::closed());
        messages_closed = true;
        continue;
      }
      EXPECT_EQ(*r, next_message++) << "messages out of order or lost";
    } else {
      auto& r = std::get<1>(got);
      if (!r) {
        frames_closed = true;
        continue;
      }
      EXPECT_GT(*r, last_frame);
      last_frame = *r;
    }
  }
  frames.join();
  messages.join();
  while (auto r = frame_rx.recv()) last_frame = *r;
  while (auto r = msg_rx.recv()) EXPECT_EQ(*r, next_message++);
  EXPECT_EQ(next_message, kMessages);
  EXPECT_EQ(last_frame, kFrames - 1) << "the newest frame was lost";
}

TEST(RecvEither, ClosedFramesAreReportedOnceNoMessageWaits) {
  auto [msg_tx, msg_rx] = unbounded_channel<int>();
  std::optional<NewestSender<int>> frame_tx;
  auto [tx, frame_rx] = newest_channel<int>();
  frame_tx.emplace(std::move(tx));
  ASSERT_TRUE(msg_tx.send(7));
  frame_tx.reset();
  auto first = recv_either(msg_rx, frame_rx);
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(*std::get<0>(first), 7);
  auto second = recv_either(msg_rx, frame_rx);
  ASSERT_EQ(second.index(), 1u);
  EXPECT_EQ(std::get<1>(second).error(), RecvError::closed());
}

TEST(RecvEither, ADeadlineEndsTheWaitOnlyWhenNothingCame) {
  auto [msg_tx, msg_rx] = unbounded_channel<int>();
  auto [frame_tx, frame_rx] = newest_channel<int>();
  const auto past = std::chrono::steady_clock::now();
  // A deadline already past still looks at both, messages first.
  ASSERT_TRUE(frame_tx.send(1));
  ASSERT_TRUE(msg_tx.send(2));
  auto message = recv_either(msg_rx, frame_rx, past);
  ASSERT_EQ(message.index(), 0u);
  EXPECT_EQ(*std::get<0>(message), 2);
  auto frame = recv_either(msg_rx, frame_rx, past);
  ASSERT_EQ(frame.index(), 1u);
  EXPECT_EQ(*std::get<1>(frame), 1);
  auto nothing = recv_either(msg_rx, frame_rx, past);
  ASSERT_EQ(nothing.index(), 0u);
  EXPECT_EQ(std::get<0>(nothing).error(), RecvError::timed_out());

  // A far deadline: a value sent meanwhile ends the wait.
  auto waiter = std::async(std::launch::async, [&] {
    return recv_either(msg_rx, frame_rx, std::chrono::steady_clock::now() + std::chrono::hours(1));
  });
  ASSERT_TRUE(frame_tx.send(3));
  auto woken = waiter.get();
  ASSERT_EQ(woken.index(), 1u);
  EXPECT_EQ(*std::get<1>(woken), 3);
}

}  // namespace
}  // namespace tessaly::core
