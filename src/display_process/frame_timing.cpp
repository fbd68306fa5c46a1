/*
 * Both public calls first charge the time since the last mark to the running phase, then move the
 * mark, so no interval is counted twice.
 */
#include "display_process/frame_timing.hpp"

#include <utility>

namespace tessaly::display_process {

namespace {
Duration since(Instant now, Instant then) { return now > then ? Duration(now - then) : Duration::zero(); }
}  // namespace

Instant FrameTiming::close_phase() {
  const Instant now = clock_->now();
  // A phase entered twice in one frame adds up: 2 ms and then 3 ms give 5 ms.
  phase_durations_[current_phase_] += since(now, last_mark_);
  return now;
}

void FrameTiming::timing_enter_phase(FramePhase phase) {
  last_mark_ = close_phase();
  current_phase_ = phase;
}

void FrameTiming::timing_finish_frame(Instant arrived_at, std::optional<Duration> capture_delta, Duration queue_age) {
  const Instant now = close_phase();
  history_.push_back(
      FrameTimingRecord{std::exchange(phase_durations_, {}), capture_delta, now, since(now, arrived_at), queue_age});
  last_mark_ = now;
  current_phase_ = phase::kWait;
}

}  // namespace tessaly::display_process
