#include "inference/task_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "test_support.hpp"

namespace tessaly::inference {
namespace {

using testing_support::GatedRuntime;

// Counts live instances, so a test can see when a lent value is released, and records the thread that
// released the last one.
struct Tracked {
  explicit Tracked(int v, std::atomic<int>* live, std::atomic<std::thread::id>* ended_on = nullptr)
      : value(v), live(live), ended_on(ended_on) {
    ++*live;
  }
  Tracked(Tracked&& o) noexcept
      : value(o.value), live(std::exchange(o.live, nullptr)), ended_on(std::exchange(o.ended_on, nullptr)) {}
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() {
    if (ended_on) ended_on->store(std::this_thread::get_id());
    if (live) --*live;
  }
  int value;
  std::atomic<int>* live;
  std::atomic<std::thread::id>* ended_on;
};

using Slot = TaskSlot<Tracked, Tracked>;

TEST(TaskSlot, LendsTheValueAndGetsItBack) {
  GatedRuntime gated;
  std::atomic<int> live = 0;
  Slot slot(Tracked(1, &live));
  ASSERT_TRUE(slot.has_value());
  slot.start(gated.runtime(), [](Tracked t) {
    t.value += 41;
    return t;
  });
  EXPECT_TRUE(slot.is_running());
  slot.wait_finished();
  EXPECT_TRUE(slot.is_finished());
  std::optional<Tracked> out = slot.collect();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->value, 42);
  EXPECT_TRUE(slot.is_ready());
  EXPECT_FALSE(slot.has_value());
  slot.set_ready(std::move(*out));
  EXPECT_EQ(slot.take().value, 42);
  EXPECT_THROW((void)slot.take(), Panic);
}

// The owner's thread may sleep until told; what tells it comes once the output can be collected.
TEST(TaskSlot, TheFinishNoticeComesOnceTheOutputIsInPlace) {
  GatedRuntime gated;
  gated.hold();
  std::atomic<int> live = 0;
  Slot slot(Tracked(1, &live));
  std::promise<bool> noticed;
  const Slot* seen = &slot;
  slot.start(
      gated.runtime(), [](Tracked t) { return t; }, [&] { noticed.set_value(seen->is_finished()); });
  auto notice = noticed.get_future();
  EXPECT_EQ(notice.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // the task cannot run yet
  gated.open();
  EXPECT_TRUE(notice.get()) << "told before the output was in place";
  std::optional<Tracked> out = slot.collect();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->value, 1);
}

TEST(TaskSlot, ReleasingAnEmptyOrReadySlotReleasesTheValue) {
  std::atomic<int> live = 0;
  {
    Slot empty;
    Slot full(Tracked(1, &live));
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

TEST(TaskSlot, ReleaseWaitsForARunningTaskAndReleasesWhatItReturns) {
  GatedRuntime gated;
  std::atomic<int> live = 0;
  std::atomic<std::thread::id> ended_on;
  std::latch started(1);
  std::latch proceed(1);
  Slot slot(Tracked(1, &live, &ended_on));
  slot.start(gated.runtime(), [&started, &proceed](Tracked t) {
    started.count_down();
    proceed.wait();
    return t;
  });
  started.wait();
  EXPECT_FALSE(slot.is_finished());
  // Whether the task ends before or while release waits, what it returned ends in release.
  std::thread opener([&proceed] { proceed.count_down(); });
  slot.release();
  opener.join();
  EXPECT_TRUE(slot.is_ready());
  EXPECT_EQ(live, 0);
  EXPECT_EQ(ended_on.load(), std::this_thread::get_id()) << "released on the task's thread";
}

TEST(TaskSlot, ATaskCancelledBeforeItStartedIsAnOrderlyEmptyRelease) {
  GatedRuntime gated;
  gated.hold();
  std::atomic<int> live = 0;
  bool ran = false;
  {
    Slot slot(Tracked(1, &live));
    slot.start(gated.runtime(), [&ran](Tracked t) {
      ran = true;
      return t;
    });
    EXPECT_NO_THROW(slot.release());
  }
  gated.open();
  // The pool discards the cancelled job in its turn; a job queued behind it runs after that.
  ASSERT_TRUE(gated.runtime().spawn_blocking([] {}).wait().has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ(live, 0);
}

TEST(TaskSlot, APanickedTaskPanicsWhereItIsCollectedOrReleased) {
  GatedRuntime gated;
  std::atomic<int> live = 0;
  Slot slot(Tracked(1, &live));
  slot.start(gated.runtime(), [](Tracked t) -> Tracked { TESSALY_PANIC("boom {}", t.value); });
  slot.wait_finished();
  try {
    (void)slot.collect();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.info().payload, "Task panicked");
  }

  slot.set_ready(Tracked(2, &live));
  slot.start(gated.runtime(), [](Tracked t) -> Tracked { TESSALY_PANIC("boom {}", t.value); });
  slot.wait_finished();  // a task that had not started would be cancelled instead
  try {
    slot.release();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    ASSERT_TRUE(p.info().payload.has_value());
    EXPECT_EQ(p.info().payload->rfind("Task panicked", 0), 0u);
    EXPECT_NE(p.info().payload->find("boom 2"), std::string::npos);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace tessaly::inference
