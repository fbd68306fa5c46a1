/*
 * Checks the manual clock and the random sources against exact values. The clock tests read time
 * through the `Clock` interface and expect the steady and the wall reading to move together, by
 * the amount given to `advance`. The generator tests start from the raw algorithms and go on to
 * the seeded, scripted and OS-seeded sources. The last test puts waiters on a second thread; they
 * share one mutex, condition variable and flag with the test and report through a oneshot channel,
 * so no sleeps are needed.
 */
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/panic.hpp"
#include "core/rng.hpp"

namespace tessaly::core {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  const auto wall_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ManualClock clock(wall_start);
  const Clock& as_clock = clock;
  const auto start = as_clock.now();
  EXPECT_EQ(as_clock.now(), start);
  EXPECT_EQ(as_clock.system_now(), wall_start);

  clock.advance(1500ms);
  clock.advance(0ms);
  EXPECT_EQ(as_clock.now() - start, 1500ms);
  EXPECT_EQ(as_clock.system_now() - wall_start, 1500ms);
}

TEST(ManualClock, CannotGoBack) {
  ManualClock clock;
  const auto start = clock.now();
  EXPECT_THROW(clock.advance(-1ns), Panic);
  // The refused step must leave the time as it was, not move it before throwing.
  EXPECT_EQ(clock.now(), start);
}

TEST(Rng, GeneratorsMatchTheirPublishedSequences) {
  // Reference outputs of the generators' authors' code.
  Xoshiro256StarStar xoshiro({1, 2, 3, 4});
  // With the state {1, 2, 3, 4} the first output is rotl(2 * 5, 7) * 9 = 1280 * 9 = 11520. That
  // step turns the second word into 2 ^ (3 ^ 1) = 0, so the next output is 0.
  const std::array<std::uint64_t, 6> expected_xoshiro = {
      11520u, 0u, 1509978240u, 1215971899390074240u, 1216172134540287360u, 607988272756665600u};
  for (const auto expected : expected_xoshiro) EXPECT_EQ(xoshiro.next(), expected);

  std::uint64_t seed = 1234567;
  const std::array<std::uint64_t, 3> expected_splitmix = {6457827717110365317u, 3203168211198807973u,
                                                          9817491932198370423u};
  // `seed` is also the generator's state: each call moves it on, so one variable yields the whole
  // sequence.
  for (const auto expected : expected_splitmix) EXPECT_EQ(splitmix64(seed), expected);
}

TEST(Rng, SeededIsReproducibleAndUsesTheHighHalfFor32Bits) {
  SeededRng a(42);
  SeededRng b(42);
  SeededRng other(43);
  std::vector<std::uint64_t> from_a;
  for (int i = 0; i < 8; ++i) from_a.push_back(a.next_u64());
  std::vector<std::uint64_t> from_b;
  for (int i = 0; i < 8; ++i) from_b.push_back(b.next_u64());
  EXPECT_EQ(from_a, from_b);
  EXPECT_NE(other.next_u64(), from_a[0]);

  SeededRng c(42);
  // `c` starts like `a`, so the 32-bit draw must be the upper half of the first 64-bit value `a`
  // gave.
  EXPECT_EQ(c.next_u32(), static_cast<std::uint32_t>(from_a[0] >> 32));
}

TEST(Rng, FloatTakesTheTop24BitsAndStaysBelowOne) {
  struct Case {
    std::uint32_t u32;
    float expected;
  };
  // Expected is (u32 >> 8) * 2^-24: 0x100 gives one step, 0xFFFFFFFF gives 0xFFFFFF steps, one
  // short of 1. A float holds 24-bit integers exactly, so no tolerance is needed.
  const std::vector<Case> cases = {
      {0x00000000u, 0.0f},       {0x000000FFu, 0.0f},  // the low 8 bits are dropped
      {0x00000100u, 0x1.0p-24f},                       // the smallest step
      {0x80000000u, 0.5f},       {0xFFFFFFFFu, 1.0f - 0x1.0p-24f},
  };
  std::vector<std::uint32_t> script;
  for (const auto& c : cases) script.push_back(c.u32);
  ScriptedRng rng(script);
  for (const auto& c : cases) {
    const float value = rng.next_f32();
    EXPECT_EQ(value, c.expected) << std::hex << c.u32;
    EXPECT_LT(value, 1.0f);
  }
}

TEST(Rng, ScriptedGivesItsValuesInOrderAndPanicsWhenOut) {
  ScriptedRng rng({7, 0x12345678u, 0x9abcdef0u});
  EXPECT_EQ(rng.next_u32(), 7u);
  // A 64-bit draw uses up two script values, the first as the high half.
  EXPECT_EQ(rng.next_u64(), 0x123456789abcdef0u);
  EXPECT_EQ(rng.remaining(), 0u);
  EXPECT_THROW(rng.next_u32(), Panic);
}

TEST(Rng, RealIsSeededDifferentlyEachTime) {
  // Two OS seeds agreeing on their first 128 bits of output would mean the seeding is broken.
  RealRng a;
  RealRng b;
  const bool same = a.next_u64() == b.next_u64() && a.next_u64() == b.next_u64();
  EXPECT_FALSE(same);
}

}  // namespace
}  // namespace tessaly::core

namespace tessaly::core {
namespace {

// A waiter on another thread wakes when the clock passes its deadline, not before, and when its
// condition comes true first.
TEST(ManualClockWait, EndsWhenAdvancedPastTheDeadlineOrWhenDone) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  // Fixed before the thread starts, so the advances below count toward it even if they run before
  // the waiter does.
  const auto deadline = clock.now() + std::chrono::seconds(10);
  auto [tx, rx] = oneshot_channel<bool>();
  std::thread waiter([&, tx = std::move(tx)]() mutable {
    std::unique_lock lock(mutex);
    const bool result = clock.wait_until(lock, cv, deadline, [&] { return done; });
    (void)std::move(tx).send(result);
  });
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(rx.try_recv()) << "woke before the deadline";
  clock.advance(std::chrono::seconds(1));
  auto timed_out = rx.recv();
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);
  waiter.join();

  auto [tx2, rx2] = oneshot_channel<bool>();
  std::thread second([&, tx2 = std::move(tx2)]() mutable {
    std::unique_lock lock(mutex);
    (void)std::move(tx2).send(clock.wait_until(lock, cv, clock.now() + std::chrono::hours(1), [&] { return done; }));
  });
  {
    // The flag changes under the mutex that guards the waiter's test of it, so the wake-up cannot
    // be lost between that test and the sleep. The clock is not advanced here, so only the flag
    // can end the wait.
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  auto finished = rx2.recv();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
  second.join();
}

}  // namespace
}  // namespace tessaly::core
