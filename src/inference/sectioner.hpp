#pragma once

// The state of detection inference for one scheduler: the model session (built and rebuilt by blocking
// tasks), the sectioning settings, the sections of the last prepared frame and the object tracker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/scan_records.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "inference/detection.hpp"
#include "inference/letterbox.hpp"
#include "inference/scan_config_change.hpp"
#include "inference/session.hpp"
#include "inference/task_slot.hpp"
#include "inference/tracker.hpp"

namespace tessaly::inference {

// Where inference starts its tasks and reads the time, and whom it tells when one of them has ended.
struct InferenceContext {
  core::Runtime* runtime = nullptr;
  const core::Clock* clock = nullptr;
  // Called when a model load or rebuild or an async scan has ended, on a worker of the run time once its
  // output can be collected: the owner, which otherwise looks only when a frame comes, may have a frame
  // to scan or a scan to publish. Must be callable from any thread; none: nobody is told.
  std::function<void()> on_task_finished = {};
  // Says which configured execution provider is not available here, once per provider for everyone who
  // shares it (the program shares one between its instances); none: nothing is said.
  std::shared_ptr<ExecutionProviderNotice> provider_notice = {};

  // The process's run time and real clock.
  static InferenceContext global();
};

// The phases of the frame timing that inference enters, as the display process numbers them.
namespace phase {
inline constexpr std::uint8_t kInferInput = 4;
inline constexpr std::uint8_t kInferRun = 5;
inline constexpr std::uint8_t kInferSession = 6;
inline constexpr std::uint8_t kInferMerge = 7;
inline constexpr std::uint8_t kInferTrack = 8;
inline constexpr std::uint8_t kInferPost = 9;
}  // namespace phase

// The display process's frame timing.
class PhaseTimer {
 public:
  virtual ~PhaseTimer() = default;
  virtual void timing_enter_phase(std::uint8_t phase) = 0;
};

// The loaded session, or why the active model could not be loaded.
struct InferenceSessionState {
  std::variant<std::unique_ptr<CpuMemoryInferenceSession>, MlModelLoadError> state;

  CpuMemoryInferenceSession* loaded() {
    auto* s = std::get_if<0>(&state);
    return s ? s->get() : nullptr;
  }
  const CpuMemoryInferenceSession* loaded() const {
    const auto* s = std::get_if<0>(&state);
    return s ? s->get() : nullptr;
  }
  const MlModelLoadError* failed() const { return std::get_if<1>(&state); }
};
using SessionStateBox = std::unique_ptr<InferenceSessionState>;
using SessionSlot = TaskSlot<SessionStateBox, Result<SessionStateBox>>;

// A session of another batch count, built beside the loaded one from copies of its model and thread
// counts, so that the loaded session goes on scanning (in its own count of sections) meanwhile.
struct BatchCountRebuild {
  std::uint32_t batch_count = 0;
  std::uint64_t session_generation = 0;  // of the loaded session it is built for
  std::uint32_t ml_model_id = 0;
  config::MlModel ml_model;
  std::uint32_t intra_thread_count = 0;
  std::uint32_t inter_thread_count = 0;
};
struct BatchCountRebuilt {
  std::uint32_t batch_count = 0;
  std::uint64_t session_generation = 0;
  Result<SessionParts> parts;
};
using BatchCountSlot = TaskSlot<BatchCountRebuild, BatchCountRebuilt>;

struct SectionsOutput {
  std::vector<InferenceSection> sections;
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  friend bool operator==(const SectionsOutput&, const SectionsOutput&) = default;
};

// What the display process paints and logs; overwritten only when a scan is published.
struct InferenceOutputs {
  std::vector<Detection> detections;
  // How many scans have published their detections: a change tells the owner that `detections` now come
  // from the frame it last handed to a scan.
  std::uint64_t scans_published = 0;
  std::optional<std::string> status_text;
  // Why the active model could not be loaded (then also the status text): the instance censors nothing
  // until the scan settings change. None while the model starts and once it is loaded.
  std::optional<std::string> model_failure;
  std::optional<SectionsOutput> sections;
  std::uint64_t tracked_merged_count = 0;
  std::uint64_t tracked_input_count = 0;
  std::uint64_t tracked_output_count = 0;
};

// Thread rule: used by one thread at a time, its owner: the scheduler's thread, or the run task it is
// lent to (async mode). Nothing in it is locked. Its session is lent in turn to the build and rebuild
// tasks through `session`; while the session is away, a configuration that arrives waits in
// `pending_update`.
struct InferenceSectioner {
  explicit InferenceSectioner(InferenceContext ctx, TrackerParams tracker_params)
      : context(ctx), tracker(tracker_params) {}

  InferenceContext context;
  SessionSlot session;
  // Counts the session tasks started: a batch count rebuilt for an earlier session is not put into a later one.
  std::uint64_t session_generation = 0;
  // The loaded session's parts for another batch count, while they are built; empty and ready otherwise.
  BatchCountSlot batch_count_rebuild;
  // A configuration that arrived while a session task had the session; the next dispatch starts it.
  std::optional<std::pair<config::ScanConfig, ScanConfigChangeSet>> pending_update;
  ByteTracker tracker;
  std::chrono::steady_clock::time_point tracker_time_origin;
  std::optional<SectionsOutput> last_sections;
  // Whether the last dispatch prepared a model input: a loaded session fitted the frame, so a run scans it.
  bool input_prepared = false;
  std::uint64_t tracked_merged_count = 0;
  std::uint64_t tracked_input_count = 0;
  std::uint64_t tracked_output_count = 0;
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
  float overlap = 0.0f;
  config::SectioningMode mode = config::SectioningMode::Fixed;
  // Adaptive sectioning after a size change: the section count frames ask for that the session was not
  // built for, and since when they have asked for it. Until it settles, frames are cut into the
  // session's own count.
  std::optional<std::pair<std::uint32_t, std::chrono::steady_clock::time_point>> unsettled_count;
  bool prepared_any = false;  // a frame has been prepared for a loaded session
  float iou_threshold_in_sections_overlap = 0.0f;
};

// How long frames must keep asking for a new adaptive section count before the session is rebuilt for
// it: longer than a window manager's map, minimise or restore animation, whose passing sizes would
// otherwise rebuild the session (each rebuild a pause of the scans) for sizes that are gone a moment later.
inline constexpr std::chrono::milliseconds kSectionCountSettleTime{1000};

TrackerParams tracker_params_of(const config::ScanObjectTrackingConfig& tracking);

// The batch of a session built from configured counts: columns × rows, each at least 1.
std::uint32_t configured_batch_count(std::uint32_t columns, std::uint32_t rows);

// Starts building the session on a blocking task and sets everything else up from the configuration.
std::unique_ptr<InferenceSectioner> new_inference_sectioner(const config::ScanConfig& config, InferenceContext context);

// The session tasks' bodies. Each opens its span under `parent`; a model-load error leaves a failed
// state instead of failing. The provider a session is built for is told to `provider_notice` (may be null).
Result<SessionStateBox> new_inference_session_task(core::log::SpanHandle parent, const config::ScanConfig& config,
                                                   std::uint32_t columns, std::uint32_t rows,
                                                   ExecutionProviderNotice* provider_notice);
BatchCountRebuilt update_inference_session_with_batch_count(core::log::SpanHandle parent, BatchCountRebuild rebuild);
Result<SessionStateBox> update_inference_session_with_config_task(core::log::SpanHandle parent, SessionStateBox state,
                                                                  const config::ScanConfig& config,
                                                                  const ScanConfigChangeSet& changes,
                                                                  std::uint32_t columns, std::uint32_t rows,
                                                                  ExecutionProviderNotice* provider_notice);

// Cuts the frame into sections, advances the session (collects a finished task, starts a pending
// configuration; starts a batch-count rebuild beside it, or puts a finished one in place) and, when a
// session is loaded, prepares the model input (`input_prepared`). A new adaptive section count rebuilds
// the session only once it has settled (`kSectionCountSettleTime`); until the rebuilt session is in place,
// the frame is cut into the loaded session's count and scanned by it, so a new count never holds up a
// scan. An error of a finished session task is returned here.
Result<void> dispatch_frame_inference(InferenceSectioner& sectioner, const FrameView& frame);

// Runs the model on the prepared input, merges the sections and tracks: the frame's tracked detections.
// Empty while no session is loaded. `timer` may be null.
Result<std::vector<Detection>> run_inference_session(InferenceSectioner& sectioner, PhaseTimer* timer);

void publish_inference_outputs(InferenceOutputs& outputs, const std::vector<Detection>& detections,
                               const InferenceSectioner& sectioner);
// For a frame that no model scanned: the status and the sections change, the detections and counts stay.
// They are in frame coordinates, so what was found last goes on covering its place until a scan replaces
// it rather than the content showing while a model starts.
void publish_inference_status(InferenceOutputs& outputs, const InferenceSectioner& sectioner);

// Takes a new configuration: the sectioning copies at once, the session through a task (or queued while
// one runs), and a new tracker when the sectioning or the overlap merge threshold was sent.
void update_inference_sectioner_with_config(InferenceSectioner& sectioner, const config::ScanConfig& config,
                                            const ScanConfigChangeSet& changes);

// "Starting ML model", the model-load status, or none when the session is loaded.
std::optional<std::string> session_status_text(const InferenceSectioner& sectioner);

}  // namespace tessaly::inference
