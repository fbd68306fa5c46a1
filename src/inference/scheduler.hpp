#pragma once

// The display process's single entry into detection inference: decides frame by frame whether a scan
// runs, on its own thread (sync) or on a blocking task while painting goes on with earlier detections
// (async), at most as often as the scan rate limit allows.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "inference/sectioner.hpp"

namespace tessaly::inference {

// One second divided by the whole part of `rate_limit` (saturating). A whole part of 0 (values below 1,
// negatives and NaN) counts as one scan per second.
std::chrono::nanoseconds min_scan_interval(float rate_limit);

// "SyncInferenceScheduler" or "AsyncInferenceScheduler".
std::string_view scheduler_type_name(config::ScanMode mode);

struct SyncInferenceScheduler {
  std::unique_ptr<InferenceSectioner> sectioner;
  std::chrono::nanoseconds min_scan_interval{};
  std::optional<std::chrono::steady_clock::time_point> last_scan_at;
};

// What a run task gives back: the sectioner it was lent and the scan's detections.
struct InferenceRunOutput {
  std::unique_ptr<InferenceSectioner> sectioner;
  std::vector<Detection> detections;
};

struct AsyncInferenceScheduler {
  TaskSlot<std::unique_ptr<InferenceSectioner>, Result<InferenceRunOutput>> sectioner_slot;
  std::chrono::nanoseconds min_scan_interval{};
  std::optional<std::chrono::steady_clock::time_point> last_scan_at;
  // Set by `collect_inference_scan` when its frame passed everything but the dispatch itself.
  bool dispatch_due = false;
};

// Thread rule: a scheduler belongs to one thread (the display process's frame loop), which makes every
// call below; nothing in it is shared or locked. In async mode its sectioner is lent whole to a run task
// on the blocking pool through `sectioner_slot` and comes back with the task's output; while it is away
// the owner touches only the slot.
struct InferenceScheduler {
  InferenceContext context;
  std::variant<SyncInferenceScheduler, AsyncInferenceScheduler> scheduler;

  config::ScanMode type() const { return scheduler.index() == 0 ? config::ScanMode::Sync : config::ScanMode::Async; }
};

InferenceScheduler new_inference_scheduler(config::ScanMode type, const config::ScanConfig& config,
                                           InferenceContext context = InferenceContext::global());

// What one call made of its frame, for an owner that keeps the frame and may offer it again.
struct InferenceWorkerOutcome {
  // The frame went to a scan with a loaded model: scanned and published (sync) or handed to a run task
  // (async). A frame that did not is worth offering again once a task has ended or `retry_after` passed.
  bool frame_taken = false;
  // The rate limit turned away a call that had work to do (a scan, or an async scan to collect): the time
  // after which the same call would do it.
  std::optional<std::chrono::nanoseconds> retry_after;
};

// Called once per captured frame, under the timing phase "infer", and again for the same frame when its
// owner offers it again; `scan` false for a frame that was taken before, so that an async scan in flight
// is only collected. Detections change only when a scan is published; a frame that no model scanned
// changes only the status text and the sections.
Result<InferenceWorkerOutcome> run_inference_worker(InferenceScheduler& scheduler, const FrameView& frame,
                                                    PhaseTimer& timer, InferenceOutputs& outputs, bool scan = true);

// `run_inference_worker` of an async scheduler in two calls for one frame, so that the owner can paint and
// present the frame between them: the dispatch reads the frame on the owner's thread, and a frame that is
// shown first does not wait for it. `collect_inference_scan` (before painting) applies the rate limit and
// collects and publishes a finished scan; `start_inference_scan` (after presenting) dispatches the frame
// to a new scan when the first call let it. Together they do what one `run_inference_worker` does; a sync
// scheduler has nothing to split and panics here.
Result<InferenceWorkerOutcome> collect_inference_scan(InferenceScheduler& scheduler, PhaseTimer& timer,
                                                      InferenceOutputs& outputs, bool scan = true);
Result<InferenceWorkerOutcome> start_inference_scan(InferenceScheduler& scheduler, const FrameView& frame,
                                                    PhaseTimer& timer, InferenceOutputs& outputs);

// The model's status as it stands, without a scan: "Starting ML model" while it loads, why it could not be
// loaded, or none once it is (also while an async scan holds the model).
std::optional<std::string> scheduler_status_text(const InferenceScheduler& scheduler);

// Lifts the rate limit for the next scan: the owner's last frame shows a picture no scan has seen yet
// (its display started, was resized or restored), which stays covered until one has.
void allow_scan_now(InferenceScheduler& scheduler);

// Hands the merged configuration and the keys of the fields that were sent to the scheduler. The key
// `mode` recreates the scheduler when it names the other kind; an async scan in flight is waited for and
// its detections dropped.
Result<void> update_inference_scheduler(InferenceScheduler& scheduler, const config::ScanConfig& config,
                                        const ScanConfigChangeSet& changes);

// Releases the scheduler, waiting for its tasks; a task that panicked panics here with "Task panicked".
void stop_inference_scheduler(InferenceScheduler&& scheduler);

}  // namespace tessaly::inference
