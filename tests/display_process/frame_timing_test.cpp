/*
 * Checks, on a clock that moves only when told to, how elapsed time is split into phases and what
 * is stored for a finished frame. A script enters phases and advances the clock: each entry books
 * the time since the previous mark to the phase that was open. Finishing books the last stretch,
 * adds a record to the history and starts again in the wait phase with no durations. The second
 * test reads the rest of the record: latency, queue age, capture delta and end.
 */
#include "display_process/frame_timing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tessaly::display_process {
namespace {

using namespace std::chrono_literals;

// Each case is a script of clock steps and marks on a ManualClock; the one finished record is compared.
TEST(FrameTiming, PhaseAccountingTable) {
  struct Case {
    const char* name;
    std::function<void(FrameTiming&, core::ManualClock&)> script;
    // The whole map must match, so a phase entered and left in the same instant is listed with
    // 0ms, and a phase that was not entered must be absent.
    std::map<FramePhase, Duration> phases;
  };
  const Case cases[] = {
      {"copy then infer",
       [](FrameTiming& t, core::ManualClock& c) {
         c.advance(1ms);  // the wait before the copy
         t.timing_enter_phase(phase::kCopy);
         c.advance(2ms);
         t.timing_enter_phase(phase::kInfer);
         c.advance(3ms);
       },
       {{phase::kWait, 1ms}, {phase::kCopy, 2ms}, {phase::kInfer, 3ms}}},
      {"a message between frames adds msg and extends wait",
       [](FrameTiming& t, core::ManualClock& c) {
         c.advance(4ms);
         t.timing_enter_phase(phase::kMsg);
         c.advance(1ms);
         t.timing_enter_phase(phase::kWait);
         c.advance(5ms);
         t.timing_enter_phase(phase::kCopy);
       },
       {{phase::kWait, 9ms}, {phase::kMsg, 1ms}, {phase::kCopy, 0ms}}},
      {"the same phase entered twice accumulates",
       [](FrameTiming& t, core::ManualClock& c) {
         t.timing_enter_phase(phase::kPaint);
         c.advance(2ms);
         t.timing_enter_phase(phase::kPaint);
         c.advance(3ms);
       },
       {{phase::kWait, 0ms}, {phase::kPaint, 5ms}}},
  };
  for (const auto& c : cases) {
    core::ManualClock clock;
    FrameTiming timing(clock);
    const Instant arrived = clock.now();
    c.script(timing, clock);
    timing.timing_finish_frame(arrived, std::nullopt, 0ns);
    ASSERT_EQ(timing.history().size(), 1u) << c.name;
    const auto& record = timing.history().back();
    const std::map<FramePhase, Duration> got(record.phase_durations.begin(), record.phase_durations.end());
    EXPECT_EQ(got, c.phases) << c.name;
    EXPECT_EQ(timing.current_phase(), phase::kWait) << c.name;
    EXPECT_TRUE(timing.phase_durations().empty()) << c.name;
  }
}

TEST(FrameTiming, LatencyIncludesTheQueueAgeAndNeverGoesNegative) {
  core::ManualClock clock;
  FrameTiming timing(clock);
  const Instant arrived = clock.now();
  clock.advance(3ms);
  timing.timing_enter_phase(phase::kCopy);
  clock.advance(7ms);
  // Latency runs from the arrival, 3ms in the queue plus 7ms of work, so the 3ms queue age is
  // already inside the 10ms and is not added to it.
  timing.timing_finish_frame(arrived, 16ms, 3ms);
  // A frame stamped later than the clock reads (a clock of another source) has latency 0.
  timing.timing_finish_frame(clock.now() + 1s, std::nullopt, 0ns);
  ASSERT_EQ(timing.history().size(), 2u);
  EXPECT_EQ(timing.history()[0].latency, 10ms);
  EXPECT_EQ(timing.history()[0].queue_age, 3ms);
  EXPECT_EQ(timing.history()[0].capture_delta, std::optional<Duration>(16ms));
  EXPECT_EQ(timing.history()[0].end, arrived + 10ms);
  EXPECT_EQ(timing.history()[1].latency, 0ns);
  EXPECT_FALSE(timing.history()[1].capture_delta.has_value());
}

}  // namespace
}  // namespace tessaly::display_process
