/*
 * Tests a wait on two channels at once, a queue of messages and a slot holding the newest frame.
 * The result is a variant whose index names the channel: 0 for messages, 1 for frames. A waiting
 * message goes before a frame, a closed channel is reported under its own index, and a passed
 * deadline is reported under index 0. The tests race real threads against the wait, so their
 * checks hold for any interleaving.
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

TEST(RecvEither, AMessageQueuedWhileFramesKeepComingGoesFirst) {
  auto [msg_tx, msg_rx] = unbounded_channel<int>();
  auto [frame_tx, frame_rx] = newest_channel<int>();
  std::atomic<bool> stop{false};
  // Frames arrive all the time; each message sent before a wait must be what that wait takes.
  std::thread frames([&, tx = frame_tx] {
    // The result is dropped because it makes no difference here whether an unread frame was
    // replaced.
    for (int i = 0; !stop.load(); ++i) (void)tx.send(i);
  });
  // Repeated many times, since a wrong preference would show only when a frame arrives at the
  // right moment.
  for (int m = 0; m < 2000; ++m) {
    ASSERT_TRUE(msg_tx.send(m));
    auto got = recv_either(msg_rx, frame_rx);
    ASSERT_EQ(got.index(), 0u) << "a frame was taken before message " << m;
    EXPECT_EQ(*std::get<0>(got), m);
  }
  // The frame thread loops until it sees this flag, so setting it must come before the join.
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
  // This send may land before the other thread has begun to wait. The frame then lies in the slot
  // and the result is the same, so no sleep is needed.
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
  // The sender moves into the thread's function and dies with it, which closes the channel. A
  // sender kept in the test would leave the receive loops below waiting forever.
  std::thread messages([tx = std::move(msg_tx)] {
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(tx.send(i));
  });
  std::thread frames([tx = std::move(frame_tx)] {
    for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(tx.send(i));
  });
  int next_message = 0;
  // Below the first frame, which is 0, so that the strict comparison accepts it.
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
      // Messages must come without gaps: the expected number grows by one with each received
      // message and continues in the drain below.
      EXPECT_EQ(*r, next_message++) << "messages out of order or lost";
    } else {
      auto& r = std::get<1>(got);
      if (!r) {
        frames_closed = true;
        continue;
      }
      // Frames may be skipped, because a newer one replaces an unread one, but may not repeat or
      // go backwards.
      EXPECT_GT(*r, last_frame);
      last_frame = *r;
    }
  }
  // Joining before the drain cannot block, since neither kind of send waits for the receiver.
  frames.join();
  messages.join();
  while (auto r = frame_rx.recv()) last_frame = *r;
  while (auto r = msg_rx.recv()) EXPECT_EQ(*r, next_message++);
  EXPECT_EQ(next_message, kMessages);
  // Nothing follows frame 19999 to replace it, so it must be delivered however many earlier ones
  // were skipped.
  EXPECT_EQ(last_frame, kFrames - 1) << "the newest frame was lost";
}

TEST(RecvEither, ClosedFramesAreReportedOnceNoMessageWaits) {
  auto [msg_tx, msg_rx] = unbounded_channel<int>();
  // Held in an optional so that the test can drop the sender at an exact point with reset.
  std::optional<NewestSender<int>> frame_tx;
  auto [tx, frame_rx] = newest_channel<int>();
  frame_tx.emplace(std::move(tx));
  ASSERT_TRUE(msg_tx.send(7));
  frame_tx.reset();
  // The frame channel is already closed here, yet the waiting message still comes first and the
  // close is not lost.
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
  // Taken before the calls, so it has been reached by the time each of them looks at it.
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
  // A time-out shares index 0 with messages, so a caller must check for an error before using the
  // message.
  ASSERT_EQ(nothing.index(), 0u);
  EXPECT_EQ(std::get<0>(nothing).error(), RecvError::timed_out());

  // A far deadline: a value sent meanwhile ends the wait.
  auto waiter = std::async(std::launch::async, [&] {
    // The hour is far longer than the test should take; a missed wake-up would show as a hang and
    // not pass unnoticed.
    return recv_either(msg_rx, frame_rx, std::chrono::steady_clock::now() + std::chrono::hours(1));
  });
  ASSERT_TRUE(frame_tx.send(3));
  auto woken = waiter.get();
  ASSERT_EQ(woken.index(), 1u);
  EXPECT_EQ(*std::get<1>(woken), 3);
}

}  // namespace
}  // namespace tessaly::core
