#pragma once

// Where each frame's time goes: the loop and inference mark when each phase begins, the time between two
// marks goes to the phase that was running, and a finished frame becomes one record of the history from
// which the performance statistics are computed.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "inference/sectioner.hpp"

namespace tessaly::display_process {

using FramePhase = std::uint8_t;
namespace phase {
inline constexpr FramePhase kWait = 0;
inline constexpr FramePhase kMsg = 1;
inline constexpr FramePhase kCopy = 2;
inline constexpr FramePhase kInfer = 3;
// 4 to 9: inference's own (inference::phase).
inline constexpr FramePhase kPaint = 10;
inline constexpr FramePhase kRender = 11;
inline constexpr std::size_t kCount = 12;
}  // namespace phase

// The names of the performance log's keys ("wait" → "wait_ms") and of the overlay ("Wait"), by id.
inline constexpr std::array<std::string_view, phase::kCount> kPhaseLogNames = {
    "wait",          "msg",         "copy",        "infer",      "infer_input", "infer_run",
    "infer_session", "infer_merge", "infer_track", "infer_post", "paint",       "render"};
inline constexpr std::array<std::string_view, phase::kCount> kPhaseOverlayNames = {
    "Wait",      "Msg",        "Copy",       "Infer",     "InferIn", "InferRun",
    "InferSess", "InferMerge", "InferTrack", "InferPost", "Paint",   "Render"};

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

struct FrameTimingRecord {
  std::unordered_map<FramePhase, Duration> phase_durations;  // phases that ran, each with its total
  std::optional<Duration> capture_delta;
  Instant end;
  Duration latency{};    // from arrival in the frame channel to `end`
  Duration queue_age{};  // from arrival to being taken by the loop
};

// The phase accounting of the performance counters.
// Thread rule: the display process's thread alone (the loop and the inference it calls); not locked.
class FrameTiming final : public inference::PhaseTimer {
 public:
  explicit FrameTiming(const core::Clock& clock) : clock_(&clock), last_mark_(clock.now()) {}

  void timing_enter_phase(FramePhase phase) override;
  // Closes the running phase and appends the frame's record; the wait phase starts.
  void timing_finish_frame(Instant arrived_at, std::optional<Duration> capture_delta, Duration queue_age);

  std::deque<FrameTimingRecord>& history() { return history_; }
  const std::deque<FrameTimingRecord>& history() const { return history_; }
  FramePhase current_phase() const { return current_phase_; }
  const std::unordered_map<FramePhase, Duration>& phase_durations() const { return phase_durations_; }
  const core::Clock& clock() const { return *clock_; }

 private:
  Instant close_phase();

  const core::Clock* clock_;
  std::deque<FrameTimingRecord> history_;
  Instant last_mark_;
  std::unordered_map<FramePhase, Duration> phase_durations_;
  FramePhase current_phase_ = phase::kWait;
};

}  // namespace tessaly::display_process
