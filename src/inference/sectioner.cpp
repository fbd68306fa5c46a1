/*
 * Carries a frame through inference: dispatch_frame_inference cuts it, advances the model session
 * and fills the model input, run_inference_session infers, merges and tracks, and the publish
 * functions copy results and status to the outputs. The session sits in a task slot and is away
 * while a task builds or reconfigures it; frames dispatched meanwhile only get their sections
 * recorded. A rebuild for another batch count runs in a second slot beside the loaded session, and
 * its parts are used only if no configuration task has started since. A configuration that finds
 * the session away waits for a later dispatch.
 */
#include "inference/sectioner.hpp"

#include <algorithm>

#include "core/panic.hpp"
#include "inference/section_merge.hpp"
#include "inference/sections.hpp"

namespace tessaly::inference {

InferenceContext InferenceContext::global() { return InferenceContext{&core::Runtime::global(), &core::real_clock()}; }

// The match threshold is the complement of the configured IoU and the memory duration is divided
// by 1000: an IoU of 0.3 and a duration of 1500 give 0.7 and 1.5. The lifetime must be in the unit
// of the time run_inference_session passes to the tracker, which is seconds.
TrackerParams tracker_params_of(const config::ScanObjectTrackingConfig& tracking) {
  TrackerParams p;
  p.track_threshold = tracking.low_score_threshold;
  p.new_track_threshold = tracking.high_score_threshold;
  p.match_threshold = 1.0f - tracking.iou_threshold;
  p.lost_track_lifetime = static_cast<double>(tracking.memory_duration / 1000.0f);
  return p;
}

// A count of 0 is taken as 1, so 0 columns and 3 rows give a batch of 3.
// compute_inference_sections raises zeros the same way, which keeps a fixed cut and the session's
// batch in step.
std::uint32_t configured_batch_count(std::uint32_t columns, std::uint32_t rows) {
  return std::max<std::uint32_t>(columns, 1) * std::max<std::uint32_t>(rows, 1);
}

namespace {

SessionStateBox boxed(std::unique_ptr<CpuMemoryInferenceSession> session) {
  auto box = std::make_unique<InferenceSessionState>();
  box->state.emplace<0>(std::move(session));
  return box;
}

SessionStateBox boxed(MlModelLoadError error) {
  auto box = std::make_unique<InferenceSessionState>();
  box->state.emplace<1>(std::move(error));
  return box;
}

// The model-load error an error carries, if that is its kind.
const MlModelLoadError* model_load_error(const Error& error) {
  if (error.kind() != Error::Kind::MlModelLoad) return nullptr;
  return error.source_as<MlModelLoadError>();
}

// The session state when the slot is ready and holds one.
const InferenceSessionState* ready_state(const InferenceSectioner& s) {
  // Null in two cases that callers do not tell apart: a task has the session, or the slot still
  // holds the empty placeholder box.
  return s.session.has_value() ? s.session.value().get() : nullptr;
}
InferenceSessionState* ready_state(InferenceSectioner& s) {
  return s.session.has_value() ? s.session.value().get() : nullptr;
}

// These settings count from the next dispatch on, even if the session still has the batch count of
// the former ones; the dispatch compares the two counts and handles a difference.
void copy_settings(InferenceSectioner& s, const config::ScanConfig& config) {
  s.columns = config.sectioning.columns;
  s.rows = config.sectioning.rows;
  s.overlap = config.sectioning.overlap;
  s.mode = config.sectioning.mode;
  s.iou_threshold_in_sections_overlap = config.object_filtering.iou_threshold_in_sections_overlap;
}

// The slot must hold a non-null box, since the task looks into it at once; both callers check
// ready_state first. `columns` and `rows` matter only when that box holds a failed load.
void start_config_task(InferenceSectioner& s, config::ScanConfig config, ScanConfigChangeSet changes,
                       std::uint32_t columns, std::uint32_t rows) {
  // A batch-count rebuild begun under generation 3 no longer matches once this makes it 4, so
  // take_rebuilt_batch_count drops its parts instead of putting an old model into the reconfigured
  // session.
  ++s.session_generation;
  s.session.start(
      *s.context.runtime,
      [parent = core::log::Span::current(), config = std::move(config), changes, columns, rows,
       notice = s.context.provider_notice](SessionStateBox state) mutable {
        return update_inference_session_with_config_task(parent, std::move(state), config, changes, columns, rows,
                                                         notice.get());
      },
      s.context.on_task_finished);
}

}  // namespace

std::unique_ptr<InferenceSectioner> new_inference_sectioner(const config::ScanConfig& config,
                                                            InferenceContext context) {
  TESSALY_INFO("Creating inference sectioner");
  auto sectioner = std::make_unique<InferenceSectioner>(context, tracker_params_of(config.object_tracking));
  // The slot starts ready with a placeholder that the build task replaces.
  sectioner->session.set_ready(SessionStateBox{});
  // The first build takes the configured counts even in adaptive mode, as no frame size is known
  // yet; the first dispatch that finds it loaded starts a rebuild if its frame needs another
  // count. The task works on its own copy of the configuration, so the caller's need not outlive
  // this call.
  sectioner->session.start(
      *context.runtime,
      [parent = core::log::Span::current(), config, columns = config.sectioning.columns, rows = config.sectioning.rows,
       notice = context.provider_notice](SessionStateBox) {
        return new_inference_session_task(parent, config, columns, rows, notice.get());
      },
      context.on_task_finished);
  sectioner->tracker_time_origin = context.clock->now();
  copy_settings(*sectioner, config);
  return sectioner;
}

// Ends in one of three ways: a box with the loaded session, a box with the model-load error, or
// any other error, which the dispatch that collects the task returns. The failed box goes back
// into the slot, so a later configuration can start from it.
Result<SessionStateBox> new_inference_session_task(core::log::SpanHandle parent, const config::ScanConfig& config,
                                                   std::uint32_t columns, std::uint32_t rows,
                                                   ExecutionProviderNotice* provider_notice) {
  core::log::EnteredSpan entered(std::move(parent));
  TESSALY_SPAN("new_inference_session_task");
  if (provider_notice != nullptr) provider_notice->select(config.performance.execution_provider);
  auto session = new_cpu_memory_inference_session(configured_batch_count(columns, rows), config);
  if (session) return boxed(std::move(*session));
  if (const MlModelLoadError* load = model_load_error(session.error())) return boxed(*load);
  return std::unexpected(std::move(session).error());
}

// A failure travels inside `parts` rather than as the task's own result, so that the batch count
// and generation always come back with it and the receiver can first tell whether the outcome
// still concerns its session.
BatchCountRebuilt update_inference_session_with_batch_count(core::log::SpanHandle parent, BatchCountRebuild rebuild) {
  core::log::EnteredSpan entered(std::move(parent));
  TESSALY_SPAN("update_inference_session_with_batch_count");
  TESSALY_INFO("Updating inference session with `{}` batch count", rebuild.batch_count);
  const auto started = std::chrono::steady_clock::now();
  BatchCountRebuilt out{rebuild.batch_count, rebuild.session_generation,
                        new_inference_session(rebuild.batch_count, rebuild.ml_model_id, rebuild.ml_model,
                                              rebuild.intra_thread_count, rebuild.inter_thread_count)};
  if (out.parts) {
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    TESSALY_INFO("Inference session with `{}` batch count built in {:.0f} ms", rebuild.batch_count, took.count());
  }
  return out;
}

// `state` must not be null. A loaded session is updated in place and the same box is returned; on
// a model-load error a new failed box replaces it, and the old session is destroyed with `state`.
Result<SessionStateBox> update_inference_session_with_config_task(core::log::SpanHandle parent, SessionStateBox state,
                                                                  const config::ScanConfig& config,
                                                                  const ScanConfigChangeSet& changes,
                                                                  std::uint32_t columns, std::uint32_t rows,
                                                                  ExecutionProviderNotice* provider_notice) {
  core::log::EnteredSpan entered(std::move(parent));
  TESSALY_SPAN("update_inference_session_with_config_task");
  if (auto* loaded = std::get_if<0>(&state->state)) {
    auto updated = update_inference_session_with_config(*loaded, config, changes, provider_notice);
    if (updated) return state;
    if (const MlModelLoadError* load = model_load_error(updated.error())) return boxed(*load);
    return std::unexpected(std::move(updated).error());
  }
  // The box held a failed load, so there is nothing to update: a whole session is built from
  // `config`, and `changes` plays no part.
  if (provider_notice != nullptr) provider_notice->select(config.performance.execution_provider);
  auto session = new_cpu_memory_inference_session(configured_batch_count(columns, rows), config);
  if (session) return boxed(std::move(*session));
  if (const MlModelLoadError* load = model_load_error(session.error())) return boxed(*load);
  return std::unexpected(std::move(session).error());
}

namespace {

// Whether frames have asked for `count` sections for long enough to rebuild the session for it. The
// first frames of a session, and fixed sectioning (whose count never follows the frame), need no wait.
bool section_count_settled(InferenceSectioner& s, std::uint32_t count) {
  if (s.mode != config::SectioningMode::Adaptive || !s.prepared_any) return true;
  const auto now = s.context.clock->now();
  // Another count restarts the wait. If frames ask for 2 at 0 ms and for 3 from 600 ms on, 3 is
  // settled at 1600 ms, not at 1000 ms.
  if (!s.unsettled_count || s.unsettled_count->first != count) {
    TESSALY_DEBUG("Frames ask for `{}` sections; waiting for the size to settle", count);
    s.unsettled_count.emplace(count, now);
    return false;
  }
  return now - s.unsettled_count->second >= kSectionCountSettleTime;
}

// The adaptive cut with a given count, along the frame's longer side.
FrameSections adaptive_sections_with_count(const FrameView& frame, std::uint32_t count, float overlap) {
  // A square frame is not tall and is cut into columns, the same choice compute_inference_sections
  // makes. With a count of 3, a 1080x1920 frame gets 1 column and 3 rows.
  const bool tall = frame.height > frame.width;
  return compute_inference_sections(frame.width, frame.height, config::SectioningMode::Fixed, tall ? 1 : count,
                                    tall ? count : 1, overlap);
}

// Builds the loaded session's parts for `count` sections on a task, unless such a build already runs.
void start_batch_count_rebuild(InferenceSectioner& s, const CpuMemoryInferenceSession& session, std::uint32_t count) {
  if (s.batch_count_rebuild.is_running()) return;
  // The build gets copies because a configuration task may take the session away, or destroy it,
  // while the build still runs.
  s.batch_count_rebuild.set_ready(BatchCountRebuild{count, s.session_generation, session.ml_model_id, session.ml_model,
                                                    session.intra_thread_count, session.inter_thread_count});
  s.batch_count_rebuild.start(
      *s.context.runtime,
      [parent = core::log::Span::current()](BatchCountRebuild rebuild) {
        return update_inference_session_with_batch_count(parent, std::move(rebuild));
      },
      s.context.on_task_finished);
}

// Puts a finished rebuild's parts in the place of the loaded session's, when they were built for it. A model
// that can no longer be loaded leaves the failed state, as a configuration's rebuild does.
Result<void> take_rebuilt_batch_count(InferenceSectioner& s, InferenceSessionState& state) {
  if (!s.batch_count_rebuild.is_finished()) return {};
  std::optional<BatchCountRebuilt> rebuilt = s.batch_count_rebuild.collect();
  CpuMemoryInferenceSession* session = state.loaded();
  // Results for an earlier generation, failures included, are dropped without a word. Nothing is
  // lost: the dispatch compares the counts again and can start a new build, since collecting has
  // freed the slot.
  if (!rebuilt || rebuilt->session_generation != s.session_generation || session == nullptr) return {};
  if (!rebuilt->parts) {
    if (const MlModelLoadError* load = model_load_error(rebuilt->parts.error())) {
      // This destroys the loaded session, so `session` must not be used after it.
      state.state.emplace<1>(*load);
      return {};
    }
    return std::unexpected(std::move(rebuilt->parts).error());
  }
  // Parts and batch count have to change together: the dispatch cuts the frame by `batch_count`
  // and then fills the records and input inside `parts`.
  session->parts = std::move(*rebuilt->parts);
  session->batch_count = rebuilt->batch_count;
  return {};
}

}  // namespace

Result<void> dispatch_frame_inference(InferenceSectioner& s, const FrameView& frame) {
  // Cleared first, so that every early return below leaves the frame marked as not prepared.
  s.input_prepared = false;
  FrameSections cut = compute_inference_sections(frame.width, frame.height, s.mode, s.columns, s.rows, s.overlap);
  const std::uint32_t section_count = cut.columns * cut.rows;

  // Takes `cut` by reference, so it stores the cut in force when it is called, including the one
  // replaced further down. It moves the sections out and therefore has to be the last step of a
  // path.
  auto record = [&] {
    s.last_sections = SectionsOutput{std::move(cut.sections), cut.columns, cut.rows};
    return Result<void>();
  };

  if (s.session.is_running()) {
    if (!s.session.is_finished()) return record();
    std::optional<Result<SessionStateBox>> finished = s.session.collect();
    // A task cancelled before it ran leaves nothing to put back.
    if (!finished) return record();
    if (!*finished) return std::unexpected(std::move(*finished).error());
    s.session.set_ready(std::move(**finished));
  }
  if (ready_state(s) == nullptr) return record();

  // The waiting configuration goes before any batch-count work, which it would make stale. It gets
  // this frame's counts, so a session built after a failed load fits the frame at once.
  if (s.pending_update) {
    auto [config, changes] = std::move(*s.pending_update);
    s.pending_update.reset();
    start_config_task(s, std::move(config), changes, cut.columns, cut.rows);
    return record();
  }

  // Must come before the session pointer is read, because it can turn the loaded state into a
  // failed one.
  TESSALY_TRY(take_rebuilt_batch_count(s, *ready_state(s)));
  CpuMemoryInferenceSession* session = ready_state(s)->loaded();
  if (session == nullptr) return record();
  if (session->batch_count == section_count) {
    s.unsettled_count.reset();
  } else {
    // Without a wait this holds on every frame, but a build already running makes further starts
    // do nothing. In adaptive mode the reset means that a count turned away by a running build has
    // to settle again.
    if (section_count_settled(s, section_count)) {
      s.unsettled_count.reset();
      start_batch_count_rebuild(s, *session, section_count);
    }
    // The input has room for the session's own batch, so the frame is cut to that count: a session
    // built for 2 scans in 2 sections a frame that asks for 3.
    cut = adaptive_sections_with_count(frame, session->batch_count, s.overlap);
  }

  fill_section_records(session->parts.section_records, frame.width, frame.height, session->ml_model.input_width,
                       session->ml_model.input_height, cut.sections);
  if (!cut.sections.empty())
    TESSALY_TRY(letterbox_sections(frame, session->parts.section_records, session->parts.input_data));
  // From here on a new adaptive count has to settle before it causes a rebuild.
  s.prepared_any = true;
  s.input_prepared = true;
  return record();
}

// Uses the sections and the model input left by dispatch_frame_inference. Both must stem from the
// same dispatch, because the sections say where in the frame each slot's detections belong.
Result<std::vector<Detection>> run_inference_session(InferenceSectioner& s, PhaseTimer* timer) {
  if (!s.last_sections) return std::unexpected(Error::whatever("Run properties must be set"));
  InferenceSessionState* state = ready_state(s);
  CpuMemoryInferenceSession* session = state ? state->loaded() : nullptr;
  if (session == nullptr) return std::vector<Detection>{};

  if (timer) timer->timing_enter_phase(phase::kInferSession);
  auto slots = TESSALY_TRY(infer_and_decode(*session, s.last_sections->sections));

  if (timer) timer->timing_enter_phase(phase::kInferMerge);
  std::vector<Detection> merged = merge_frame_detections(std::move(slots), s.last_sections->sections,
                                                         s.last_sections->columns, s.iou_threshold_in_sections_overlap);
  s.tracked_merged_count = merged.size();
  s.tracked_input_count = merged.size();

  if (timer) timer->timing_enter_phase(phase::kInferTrack);
  // The tracker's time is seconds since its origin, so 2500 ms gives 2.5, and a clock reading
  // before the origin gives 0. An empty merged list is still passed on, so the tracker also learns
  // of frames without detections.
  const auto elapsed = s.context.clock->now() - s.tracker_time_origin;
  const double t = elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
  std::vector<Detection> tracked = TESSALY_TRY(s.tracker.update(merged, t));
  s.tracked_output_count = tracked.size();
  return tracked;
}

namespace {

constexpr std::string_view kStartingMlModel = "Starting ML model";

// Why the active model could not be loaded, or none (also while it starts).
std::optional<std::string> session_failure_text(const InferenceSectioner& s) {
  const InferenceSessionState* state = ready_state(s);
  const MlModelLoadError* failed = state != nullptr ? state->failed() : nullptr;
  if (failed == nullptr) return std::nullopt;
  switch (failed->kind()) {
    case MlModelLoadError::Kind::MissingMlModel:
      return "The active ML model is unknown";
    case MlModelLoadError::Kind::MissingMlModelBytes:
      return "The active ML model has no source set";
    case MlModelLoadError::Kind::ReadMlModelBytes:
      return "There was an error reading the bytes of the active ML model";
  }
  // A kind outside the cases above yields no text, so the status would then read as if nothing had
  // failed.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> session_status_text(const InferenceSectioner& s) {
  if (ready_state(s) == nullptr) return std::string(kStartingMlModel);
  return session_failure_text(s);
}

void publish_inference_status(InferenceOutputs& outputs, const InferenceSectioner& s) {
  // The status line is the failure, once the model has been tried.
  outputs.model_failure = session_failure_text(s);
  // The starting text also returns while a configuration task has the session, not only during the
  // first load. `model_failure` is none at that time, as there is no state to read a failure from.
  outputs.status_text = ready_state(s) == nullptr ? std::string(kStartingMlModel) : outputs.model_failure;
  outputs.sections = s.last_sections;
}

// The scan counter rises even if the list is empty or equal to the last one, so a reader can tell
// a fresh scan from an unchanged output.
void publish_inference_outputs(InferenceOutputs& outputs, const std::vector<Detection>& detections,
                               const InferenceSectioner& s) {
  outputs.detections = detections;
  ++outputs.scans_published;
  publish_inference_status(outputs, s);
  outputs.tracked_merged_count = s.tracked_merged_count;
  outputs.tracked_input_count = s.tracked_input_count;
  outputs.tracked_output_count = s.tracked_output_count;
}

void update_inference_sectioner_with_config(InferenceSectioner& s, const config::ScanConfig& config,
                                            const ScanConfigChangeSet& changes) {
  namespace k = scan_config_change;
  copy_settings(s, config);
  // A failed load also counts as ready here, so a new configuration starts a fresh attempt at
  // once. Only when the session is away is the configuration kept for the dispatch.
  if (ready_state(s) != nullptr) {
    start_config_task(s, config, changes, config.sectioning.columns, config.sectioning.rows);
  } else {
    s.pending_update.emplace(config, changes);
  }
  const ScanConfigChangeSet rebuild_tracker{k::kSectioningMode, k::kSectioningColumns, k::kSectioningRows,
                                            k::kSectioningOverlap, k::kIouThresholdInSectionsOverlap};
  if (changes.intersects(rebuild_tracker)) {
    // The origin moves together with the tracker, so the new one starts without tracks and with
    // its time near 0.
    s.tracker_time_origin = s.context.clock->now();
    s.tracker = ByteTracker(tracker_params_of(config.object_tracking));
  }
}

}  // namespace tessaly::inference
