#pragma once

// Frame phase timing, the statistics of the last frames, and the process's resource usage, for the
// performance overlay and the performance log lines. Both sets of counters belong to the display process's
// thread: nothing here is shared or locked. Time comes from the injected clock; the resource usage from
// procfs under an injectable root.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "inference/sectioner.hpp"

namespace tessaly::display_process {

// A phase of one frame; the ids index the statistics in this order.
using FramePhase = std::uint8_t;
namespace frame_phase {
inline constexpr FramePhase kWait = 0;
inline constexpr FramePhase kMsg = 1;
inline constexpr FramePhase kCopy = 2;
inline constexpr FramePhase kInfer = 3;
inline constexpr FramePhase kInferInput = inference::phase::kInferInput;
inline constexpr FramePhase kInferRun = inference::phase::kInferRun;
inline constexpr FramePhase kInferSession = inference::phase::kInferSession;
inline constexpr FramePhase kInferMerge = inference::phase::kInferMerge;
inline constexpr FramePhase kInferTrack = inference::phase::kInferTrack;
inline constexpr FramePhase kInferPost = inference::phase::kInferPost;
inline constexpr FramePhase kPaint = 10;
inline constexpr FramePhase kRender = 11;
inline constexpr std::size_t kCount = 12;
// Each phase's names, by id: the performance log's key stem ("wait" gives `wait_ms`) and the overlay's label.
struct PhaseNames {
  std::string_view log_stem;
  std::string_view overlay;
};
inline constexpr std::array<PhaseNames, kCount> kNames = {{{"wait", "Wait"},
                                                           {"msg", "Msg"},
                                                           {"copy", "Copy"},
                                                           {"infer", "Infer"},
                                                           {"infer_input", "InferIn"},
                                                           {"infer_run", "InferRun"},
                                                           {"infer_session", "InferSess"},
                                                           {"infer_merge", "InferMerge"},
                                                           {"infer_track", "InferTrack"},
                                                           {"infer_post", "InferPost"},
                                                           {"paint", "Paint"},
                                                           {"render", "Render"}}};
}  // namespace frame_phase

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// Time per phase; a phase that did not run has no entry.
using PhaseDurations = std::array<std::optional<Duration>, frame_phase::kCount>;

// One finished frame.
struct FrameTimingRecord {
  PhaseDurations phase_durations;
  std::optional<Duration> capture_delta;  // absent when the capture brought none
  Instant end;                            // when the frame was finished
  Duration latency{};                     // from the frame's arrival in the frame channel to `end`
  Duration queue_age{};                   // from its arrival to the moment the main loop took it
};

// What the overlay and the log lines read; recomputed at most once a second.
struct PerformanceStatistics {
  double fps = 0;
  double fps_1pct_low = 0;
  double latency_ms = 0;
  double latency_1pct_high_ms = 0;
  double capture_delta_ms = 0;
  double capture_delta_1pct_high_ms = 0;
  double queue_age_ms = 0;
  double queue_age_1pct_high_ms = 0;
  // Empty until the first computation, then exactly the twelve phases.
  std::unordered_map<FramePhase, double> phase_means_ms;
  std::unordered_map<FramePhase, double> phase_1pct_highs_ms;
};

// The frame timing and the statistics over the last five seconds of frames. Thread rule: the display
// process's thread alone (the inference code enters its phases on that thread, through `PhaseTimer`).
class PerformanceCounters final : public inference::PhaseTimer {
 public:
  static constexpr Duration kWindow = std::chrono::seconds(5);
  static constexpr Duration kStatisticsInterval = std::chrono::seconds(1);

  // Logs "Creating performance counters"; the clock must outlive the counters.
  explicit PerformanceCounters(const core::Clock& clock);

  // Closes the running phase (its time is added to it) and starts `phase`.
  void timing_enter_phase(std::uint8_t phase) override;
  // Closes the running phase and appends the frame's record; `arrival` is when the frame entered the frame
  // channel. The next phase is wait.
  void timing_finish_frame(Instant arrival, std::optional<Duration> capture_delta, Duration queue_age);
  // Recomputes the statistics from the records of the last five seconds, at most once a second.
  void performance_statistics();

  const PerformanceStatistics& statistics() const { return statistics_; }
  const std::deque<FrameTimingRecord>& history() const { return history_; }
  FramePhase current_phase() const { return current_phase_; }
  const PhaseDurations& phase_durations() const { return phase_durations_; }

 private:
  void close_phase(Instant now);

  const core::Clock& clock_;
  std::deque<FrameTimingRecord> history_;  // oldest first
  Instant last_statistics_;
  Instant last_mark_;  // when the current phase began
  PhaseDurations phase_durations_{};
  FramePhase current_phase_ = frame_phase::kWait;
  PerformanceStatistics statistics_;
};

// The five usage values, as the overlay and the log read them.
struct ResourceUsage {
  double cpu_usage_percent = 0;       // the process's share of all processor time since the last sample
  double gpu_3d_usage_percent = 0;    // busy time of the render engines of our DRM clients
  double gpu_cuda_usage_percent = 0;  // the same for the compute engines
  double ram_usage_mb = 0;            // resident set, MiB
  double vram_usage_mb = 0;           // device memory that our DRM clients hold resident, MiB
  friend bool operator==(const ResourceUsage&, const ResourceUsage&) = default;
};

// Processor share from `<proc>/stat` and `<proc>/self/stat`, resident memory from `<proc>/self/status`
// (`VmRSS`), GPU engine busy time and video memory from the fdinfo of the process's open DRM files
// (`drm-engine-render`, `drm-engine-compute`, `drm-resident-<region>` of the device's own regions); 0 without
// DRM files. Thread rule: the display process's thread alone.
class ResourceUsageCounters {
 public:
  static constexpr Duration kSampleInterval = std::chrono::seconds(1);

  // Logs "Creating resource usage counters". Fails when `<proc_root>/stat` cannot be read (no procfs).
  static Result<ResourceUsageCounters> create(const core::Clock& clock, std::filesystem::path proc_root = "/proc");

  // Refreshes the values, at most once a second. A failed read is logged at WARN; the values it would
  // have refreshed keep theirs, those read before it in the same sample stay.
  void sample_resource_usage();

  const ResourceUsage& usage() const { return usage_; }

 private:
  struct DrmClientBusy {
    Duration render{};
    Duration compute{};
    std::uint64_t video_memory_bytes = 0;
  };

  ResourceUsageCounters(const core::Clock& clock, std::filesystem::path proc_root);
  Result<void> sample_gpu(Duration elapsed);
  Result<void> sample_cpu();
  Result<void> sample_ram();

  const core::Clock* clock_;
  std::filesystem::path proc_root_;
  Instant last_sample_;
  std::uint64_t previous_system_ticks_ = 0;
  std::uint64_t previous_process_ticks_ = 0;
  // Busy time of each DRM client (by `drm-client-id`) at the last sample.
  std::unordered_map<std::uint64_t, DrmClientBusy> previous_drm_busy_;
  ResourceUsage usage_;
};

}  // namespace tessaly::display_process
