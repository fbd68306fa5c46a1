// GCC 12 falsely reports the cancelled outcome that the run time's task completer builds for the run
// task (JoinError::cancelled(), whose panic member is empty) as maybe uninitialised once it is inlined
// into this file. The warning points into <optional>, so the pragma covers that header alone, included
// here first.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <optional>
#pragma GCC diagnostic pop

#include "inference/scheduler.hpp"

#include <utility>

#include "core/panic.hpp"
#include "inference/float_ops.hpp"

namespace tessaly::inference {

std::chrono::nanoseconds min_scan_interval(float rate_limit) {
  // The lower bound of 1 also keeps the division below from dividing by zero.
  const std::uint32_t n = std::max<std::uint32_t>(saturating_u32(rate_limit), 1);
  if (n == 1) return std::chrono::seconds(1);
  // Integer division drops the fraction: a limit of 2.5 gives n = 2 and 500,000,000 ns, a limit of
  // 3 gives 333,333,333 ns. Above 1,000,000,000 the result is 0, and a zero interval holds nothing
  // back.
  return std::chrono::nanoseconds(1'000'000'000 / n);
}

std::string_view scheduler_type_name(config::ScanMode mode) {
  return mode == config::ScanMode::Sync ? "SyncInferenceScheduler" : "AsyncInferenceScheduler";
}

namespace {

using Clock = std::chrono::steady_clock;

// Without an earlier scan nothing is too soon. A `now` before `last` counts as no time elapsed
// rather than a negative span, and a call exactly one interval later passes.
bool too_soon(const std::optional<Clock::time_point>& last, Clock::time_point now, std::chrono::nanoseconds interval) {
  if (!last) return false;
  const auto elapsed = now > *last ? now - *last : Clock::duration::zero();
  return elapsed < interval;
}

Result<InferenceRunOutput> inference_session_run_task(core::log::SpanHandle parent,
                                                      std::unique_ptr<InferenceSectioner> sectioner) {
  Result<std::vector<Detection>> detections;
  {
    core::log::EnteredSpan entered(std::move(parent));
    TESSALY_SPAN("inference_session_run_task");
    // The phase timer stays with the owner's thread, so this run gets null where `run_sync` passes
    // its timer.
    detections = run_inference_session(*sectioner, nullptr);
  }
  // On failure the sectioner goes with the task, after its span has closed.
  if (!detections) return std::unexpected(std::move(detections).error());
  return InferenceRunOutput{std::move(sectioner), std::move(*detections)};
}

// Takes a finished or running scan's output back into the slot; the detections, when any, are returned.
Result<std::vector<Detection>> take_back(AsyncInferenceScheduler& s) {
  // Two layers of failure: the outer optional is empty for a cancelled task, the inner result
  // carries the scan's own error.
  std::optional<Result<InferenceRunOutput>> out = s.sectioner_slot.collect();
  if (!out) return std::unexpected(Error::whatever("Inference run task was cancelled before it ran"));
  if (!*out) return std::unexpected(std::move(*out).error());
  // The sectioner goes back before the detections are returned, because callers read
  // `sectioner_slot.value()` straight afterwards.
  s.sectioner_slot.set_ready(std::move((*out)->sectioner));
  return std::move((*out)->detections);
}

// The interval's remainder when the rate limit turns a call away.
std::optional<std::chrono::nanoseconds> wait_left(const std::optional<Clock::time_point>& last, Clock::time_point now,
                                                  std::chrono::nanoseconds interval) {
  if (!too_soon(last, now, interval)) return std::nullopt;
  const auto elapsed = now > *last ? now - *last : Clock::duration::zero();
  // Above zero, since `too_soon` has just found the elapsed time shorter than the interval: 120 ms
  // into a 500 ms interval leaves 380 ms.
  return interval - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

Result<InferenceWorkerOutcome> run_sync(SyncInferenceScheduler& s, const InferenceContext& ctx, const FrameView& frame,
                                        PhaseTimer& timer, InferenceOutputs& outputs, bool scan) {
  // A sync scan ends within its own call, so a frame that was already taken leaves nothing to
  // collect.
  if (!scan) return InferenceWorkerOutcome{};
  const auto now = ctx.clock->now();
  // Checked before the dispatch, so a frame that is turned away costs no input preparation.
  if (auto left = wait_left(s.last_scan_at, now, s.min_scan_interval)) return InferenceWorkerOutcome{false, left};
  timer.timing_enter_phase(phase::kInferInput);
  TESSALY_TRY(dispatch_frame_inference(*s.sectioner, frame));
  if (!s.sectioner->input_prepared) {
    // No scan, so no scan time either: the rate limit does not hold back the first scan once a model is ready.
    publish_inference_status(outputs, *s.sectioner);
    return InferenceWorkerOutcome{};
  }
  timer.timing_enter_phase(phase::kInferRun);
  const std::vector<Detection> detections = TESSALY_TRY(run_inference_session(*s.sectioner, &timer));
  timer.timing_enter_phase(phase::kInferPost);
  publish_inference_outputs(outputs, detections, *s.sectioner);
  // `now` was read before the scan, so the interval runs from start to start: with 500 ms between
  // scans and a scan of 200 ms, the next may begin 300 ms after this one ends. An error further up
  // leaves the old time in place.
  s.last_scan_at = now;
  return InferenceWorkerOutcome{true, std::nullopt};
}

// Everything of an async frame up to its dispatch; `dispatch_due` says whether the dispatch is to follow.
Result<InferenceWorkerOutcome> collect_async(AsyncInferenceScheduler& s, const InferenceContext& ctx, PhaseTimer& timer,
                                             InferenceOutputs& outputs, bool scan) {
  // Cleared first, so that after each early return below a following `dispatch_async` does
  // nothing.
  s.dispatch_due = false;
  const bool in_flight = s.sectioner_slot.is_running();
  if (!in_flight && !scan) return InferenceWorkerOutcome{};
  const auto now = ctx.clock->now();
  // The limit also covers collecting: with a 500 ms interval and the last collection 100 ms ago, a
  // scan that is already finished stays in the slot and the caller is told to retry in 400 ms. The
  // first scan has no earlier time to wait for and is collected as soon as it is done.
  if (auto left = wait_left(s.last_scan_at, now, s.min_scan_interval)) return InferenceWorkerOutcome{false, left};
  if (in_flight) {
    if (!s.sectioner_slot.is_finished()) {
      // The frame is not taken; the task's end is told to the owner, which offers it again then.
      timer.timing_enter_phase(phase::kInferInput);
      return InferenceWorkerOutcome{};
    }
    const std::vector<Detection> detections = TESSALY_TRY(take_back(s));
    // Async mode counts from the collection, not from the start of the scan. The dispatch that may
    // follow for this frame is not checked against the limit again, so one interval covers both.
    s.last_scan_at = now;
    timer.timing_enter_phase(phase::kInferPost);
    publish_inference_outputs(outputs, detections, *s.sectioner_slot.value());
    // The finished scan is published even for a frame taken before; only the new dispatch is left
    // out.
    if (!scan) return InferenceWorkerOutcome{};
  }
  // Reached with the sectioner at home in the slot, either because no scan was running or because
  // it was just taken back.
  s.dispatch_due = true;
  return InferenceWorkerOutcome{};
}

Result<InferenceWorkerOutcome> dispatch_async(AsyncInferenceScheduler& s, const InferenceContext& ctx,
                                              const FrameView& frame, PhaseTimer& timer, InferenceOutputs& outputs) {
  // Reading and clearing in one step makes a permission good for one dispatch; a second call
  // without a new collect starts nothing.
  if (!std::exchange(s.dispatch_due, false)) return InferenceWorkerOutcome{};
  timer.timing_enter_phase(phase::kInferInput);
  // Valid only until `start` below lends the sectioner to the task, so the input is prepared and
  // checked before that.
  InferenceSectioner& sectioner = *s.sectioner_slot.value();
  TESSALY_TRY(dispatch_frame_inference(sectioner, frame));
  if (!sectioner.input_prepared) {
    // A run without a model would only give back an empty scan that takes the place of real detections.
    publish_inference_status(outputs, sectioner);
    return InferenceWorkerOutcome{};
  }
  // `Span::current()` is evaluated here, on the owner's thread, as the lambda is built; inside the
  // task it would no longer name the span of this frame. The task is given the prepared sectioner
  // and the span, not the frame.
  s.sectioner_slot.start(
      *ctx.runtime,
      [parent = core::log::Span::current()](std::unique_ptr<InferenceSectioner> sectioner) {
        return inference_session_run_task(parent, std::move(sectioner));
      },
      ctx.on_task_finished);
  return InferenceWorkerOutcome{true, std::nullopt};
}

Result<InferenceWorkerOutcome> run_async(AsyncInferenceScheduler& s, const InferenceContext& ctx,
                                         const FrameView& frame, PhaseTimer& timer, InferenceOutputs& outputs,
                                         bool scan) {
  const InferenceWorkerOutcome collected = TESSALY_TRY(collect_async(s, ctx, timer, outputs, scan));
  // Passes on a `retry_after` from the rate limit. When a dispatch is due, the collected outcome
  // is an empty one, so replacing it loses nothing.
  if (!s.dispatch_due) return collected;
  return dispatch_async(s, ctx, frame, timer, outputs);
}

AsyncInferenceScheduler& async_part(InferenceScheduler& scheduler) {
  auto* async = std::get_if<AsyncInferenceScheduler>(&scheduler.scheduler);
  if (!async) TESSALY_PANIC("A sync inference scheduler has no scan to collect or start apart");
  return *async;
}

}  // namespace

InferenceScheduler new_inference_scheduler(config::ScanMode type, const config::ScanConfig& config,
                                           InferenceContext context) {
  if (type == config::ScanMode::Sync) {
    TESSALY_INFO("Creating sync inference scheduler");
    SyncInferenceScheduler s;
    s.sectioner = new_inference_sectioner(config, context);
    s.min_scan_interval = min_scan_interval(config.rate_limit);
    return InferenceScheduler{context, std::move(s)};
  }
  TESSALY_INFO("Creating async inference scheduler");
  AsyncInferenceScheduler s;
  // The slot starts out filled, since the first dispatch reads its value without a scan having
  // run. `last_scan_at` starts empty in both kinds, so a new scheduler may scan at once.
  s.sectioner_slot.set_ready(new_inference_sectioner(config, context));
  s.min_scan_interval = min_scan_interval(config.rate_limit);
  return InferenceScheduler{context, std::move(s)};
}

Result<InferenceWorkerOutcome> run_inference_worker(InferenceScheduler& scheduler, const FrameView& frame,
                                                    PhaseTimer& timer, InferenceOutputs& outputs, bool scan) {
  if (auto* sync = std::get_if<SyncInferenceScheduler>(&scheduler.scheduler))
    return run_sync(*sync, scheduler.context, frame, timer, outputs, scan);
  return run_async(std::get<AsyncInferenceScheduler>(scheduler.scheduler), scheduler.context, frame, timer, outputs,
                   scan);
}

Result<InferenceWorkerOutcome> collect_inference_scan(InferenceScheduler& scheduler, PhaseTimer& timer,
                                                      InferenceOutputs& outputs, bool scan) {
  return collect_async(async_part(scheduler), scheduler.context, timer, outputs, scan);
}

Result<InferenceWorkerOutcome> start_inference_scan(InferenceScheduler& scheduler, const FrameView& frame,
                                                    PhaseTimer& timer, InferenceOutputs& outputs) {
  return dispatch_async(async_part(scheduler), scheduler.context, frame, timer, outputs);
}

std::optional<std::string> scheduler_status_text(const InferenceScheduler& scheduler) {
  if (const auto* sync = std::get_if<SyncInferenceScheduler>(&scheduler.scheduler))
    return sync->sectioner ? session_status_text(*sync->sectioner) : std::nullopt;
  const auto& slot = std::get<AsyncInferenceScheduler>(scheduler.scheduler).sectioner_slot;
  return slot.has_value() && slot.value() ? session_status_text(*slot.value()) : std::nullopt;
}

// With no last time `too_soon` is false. For an async scheduler this also lets a finished scan be
// collected early; that collection sets the time again, yet the dispatch in the same round still
// goes ahead.
void allow_scan_now(InferenceScheduler& scheduler) {
  std::visit([](auto& s) { s.last_scan_at.reset(); }, scheduler.scheduler);
}

Result<void> update_inference_scheduler(InferenceScheduler& scheduler, const config::ScanConfig& config,
                                        const ScanConfigChangeSet& changes) {
  // A scheduler of the same kind is kept: a new one would start its model from nothing.
  if (changes.contains(scan_config_change::kMode) && config.mode != scheduler.type()) {
    TESSALY_INFO("Inference scheduler type changed from {} to {}, recreating inference scheduler",
                 scheduler_type_name(scheduler.type()), scheduler_type_name(config.mode));
    // The replacement is built while the old scheduler still exists, as it takes its context from
    // there; the old one is then stopped before being overwritten.
    InferenceScheduler fresh = new_inference_scheduler(config.mode, config, scheduler.context);
    stop_inference_scheduler(std::move(scheduler));
    scheduler = std::move(fresh);
    return {};
  }
  if (auto* sync = std::get_if<SyncInferenceScheduler>(&scheduler.scheduler)) {
    sync->min_scan_interval = min_scan_interval(config.rate_limit);
    update_inference_sectioner_with_config(*sync->sectioner, config, changes);
    return {};
  }
  auto& async = std::get<AsyncInferenceScheduler>(scheduler.scheduler);
  // Set whatever `changes` holds. `last_scan_at` is kept, so the new interval counts from the last
  // scan.
  async.min_scan_interval = min_scan_interval(config.rate_limit);
  // The sectioner must be home before the next line follows the slot's value. Only the sectioner
  // is wanted here, so `last_scan_at` stays as it was.
  if (async.sectioner_slot.is_running()) TESSALY_TRY(take_back(async));
  update_inference_sectioner_with_config(*async.sectioner_slot.value(), config, changes);
  return {};
}

void stop_inference_scheduler(InferenceScheduler&& scheduler) {
  if (auto* sync = std::get_if<SyncInferenceScheduler>(&scheduler.scheduler)) {
    if (sync->sectioner) sync->sectioner->session.release();
    sync->sectioner.reset();
    return;
  }
  auto& async = std::get<AsyncInferenceScheduler>(scheduler.scheduler);
  // The session can be released from here only while the slot holds the sectioner; during a scan
  // the task owns it, and the slot's own release below deals with that.
  if (async.sectioner_slot.has_value() && async.sectioner_slot.value()) async.sectioner_slot.value()->session.release();
  async.sectioner_slot.release();
}

}  // namespace tessaly::inference
