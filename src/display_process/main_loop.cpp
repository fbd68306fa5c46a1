#include "display_process/main_loop.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "display_process/capture_provider.hpp"
#include "display_process/counters.hpp"
#include "display_process/geometry_follow.hpp"
#include "display_process/paint_frame.hpp"
#include "display_process/paint_provider.hpp"
#include "display_process/performance_log.hpp"
#include "display_process/render_provider.hpp"
#include "display_process/surface.hpp"
#include "display_process/window_event_hooks.hpp"
#include "inference/scheduler.hpp"
#include "platform/geometry.hpp"
#include "platform/monitors.hpp"
#include "platform/windows.hpp"

namespace tessaly::display_process {

namespace {
constexpr std::string_view kMainLoopLogTarget = "tessaly_lib::display_process";

// The scheduler's release waits for its tasks; it runs where the teardown order puts it.
struct SchedulerGuard {
  std::optional<inference::InferenceScheduler> scheduler;
  ~SchedulerGuard() {
    if (scheduler) inference::stop_inference_scheduler(std::move(*scheduler));
  }
};

struct SourceBox {
  std::int32_t left = 0;
  std::int32_t top = 0;
};
SourceBox source_box(const platform::DisplayGeometry& g) {
  return {g.work_coordinates.x - g.coordinates.x, g.work_coordinates.y - g.coordinates.y};
}

// The phase timer of a sync scan: as the model's run starts, `on_run` asks for the next frame, so that it
// is captured while the model runs instead of after it.
class CaptureAhead final : public inference::PhaseTimer {
 public:
  CaptureAhead(PerformanceCounters& counters, std::function<void()> on_run)
      : counters_(counters), on_run_(std::move(on_run)) {}
  void timing_enter_phase(std::uint8_t phase) override {
    counters_.timing_enter_phase(phase);
    if (phase == frame_phase::kInferSession) on_run_();
  }

 private:
  PerformanceCounters& counters_;
  std::function<void()> on_run_;
};

// Everything the loop owns, declared in the order of creation so that it is released in reverse.
class MainLoop {
 public:
  MainLoop(std::shared_ptr<const AppHooks> hooks, config::PersistentState state, double text_scale_factor,
           Display display, MessageSender sender, MessageReceiver receiver, const DisplayProcessOptions& options)
      : hooks_(std::move(hooks)),
        state_(std::move(state)),
        text_scale_factor_(text_scale_factor),
        display_(display),
        sender_(std::move(sender)),
        receiver_(std::move(receiver)),
        options_(options),
        clock_(*options.clock),
        graphics_(options.graphics ? *options.graphics : own_graphics_.emplace(new_graphics_environment)) {}

  Result<void> run() {
    TESSALY_TRY(set_up());
    for (;;) {
      // The last frame is painted again only when no message and no newer frame waits.
      const core::Deadline deadline = repaint_due_ ? core::Deadline(std::chrono::steady_clock::now()) : rescan_at_;
      auto got = core::recv_either(receiver_, capture_->frames(), deadline);
      if (got.index() == 0) {
        auto message = std::move(std::get<0>(got));
        if (!message && message.error().kind == core::RecvError::Kind::TimedOut) {
          TESSALY_TRY(repaint());
          continue;
        }
        if (!message) return std::unexpected(message.error().to_error());
        counters_->timing_enter_phase(frame_phase::kMsg);
        auto outcome = TESSALY_TRY(handle_message(std::move(*message)));
        if (outcome == Turn::Return) return {};
        counters_->timing_enter_phase(frame_phase::kWait);
        continue;
      }
      auto frame = std::move(std::get<1>(got));
      if (!frame) return std::unexpected(frame_channel_closed());
      TESSALY_TRY(frame_iteration(std::move(*frame)));
    }
  }

 private:
  enum class Turn : std::uint8_t { Continue, Return };

  Result<void> set_up() {
    TESSALY_INFO_TO(kMainLoopLogTarget, "Creating graphics environment");
    TESSALY_TRY(graphics_.try_get());
    conn_.emplace(TESSALY_TRY(platform::Connection::open()));
    geometry_ = TESSALY_TRY(platform::query_display_geometry(*conn_, display_));
    const auto& work = geometry_.work_coordinates;
    surface_.emplace(TESSALY_TRY(FrameSurface::create(static_cast<std::uint32_t>(std::max(work.width, 0)),
                                                      static_cast<std::uint32_t>(std::max(work.height, 0)))));
    {
      constexpr std::string_view kLogTarget = "tessaly_lib::display_process::inference_provider";
      TESSALY_INFO("Creating inference provider");
    }
    inference::InferenceContext inference = options_.inference;
    // Captures are paced by damage, so a still picture brings no further frame: the model's tasks say when
    // they end, through the loop's own channel, so that the last frame is scanned and painted then.
    inference.on_task_finished = [sender = sender_] {
      (void)send_display_process_message(sender, DisplayProcessMessage(message::InferenceTaskFinished{}));
    };
    scheduler_.scheduler.emplace(
        inference::new_inference_scheduler(state_.scan_config.mode, state_.scan_config, std::move(inference)));
    paint_.emplace(TESSALY_TRY(new_paint_provider(state_, paint_scale(text_scale_factor_, geometry_.dpi))));
    performance_logging_ = state_.debug_config.performance_logging;
    capture_.emplace(
        TESSALY_TRY(new_capture_provider(display_, geometry_.coordinates.width, geometry_.coordinates.height,
                                         geometry_.refresh_rate, options_.capture)));
    render_.emplace(TESSALY_TRY(new_render_provider(display_, static_cast<std::uint32_t>(work.width),
                                                    static_cast<std::uint32_t>(work.height), options_.presenter)));
    TESSALY_TRY(present_first_cover());
    TESSALY_INFO_TO(kMainLoopLogTarget, "Registering listeners for display changes");
    std::optional<std::vector<XWindow>> attribute_windows;
    if (const auto* w = display_.as_window()) {
      auto messages = std::make_shared<ChannelWindowEventMessages<DisplayProcessMessage>>(
          sender_, [] { return DisplayProcessMessage(message::RecreateCaptureProvider{}); },
          [] { return DisplayProcessMessage(message::DisplayInvalidated{}); });
      win_hooks_.emplace(TESSALY_TRY(register_display_win_event_hooks(hooks_, std::move(messages), *w)));
      attribute_windows.emplace(1, *w);
    }
    auto attributes = options_.window_attributes;
    if (!attributes) attributes = TESSALY_TRY(x11_window_attribute_service());
    attribute_monitor_.emplace(TESSALY_TRY(
        start_dwm_attribute_monitor(std::move(attributes), state_.instances_config, std::move(attribute_windows))));
    counters_.emplace(clock_);
    usage_.emplace(TESSALY_TRY(ResourceUsageCounters::create(clock_)));
    TESSALY_INFO_TO(kMainLoopLogTarget, "Entering main loop");
    bool found = false;
    hooks_->with_instances_state([&](InstanceSlot& slot) {
      if (!slot.has_instance()) return;
      found = true;
      if (slot.status() == InstanceStatus::starting) slot.set_status(InstanceStatus::running);
    });
    if (!found) return std::unexpected(Error::whatever("Expected instance to exist in instances state"));
    summary_mark_ = detail_mark_ = clock_.now();
    box_ = source_box(geometry_);
    return {};
  }

  // The overlay is black from its map. Its first picture is the cover with its texts and the model's status,
  // at once: the first frame comes later, and a sync scan holds it until the model has run on it (seconds
  // on a loaded machine, when the model is ready by then).
  Result<void> present_first_cover() {
    inference::InferenceOutputs status;
    status.status_text = inference::scheduler_status_text(*scheduler_.scheduler);
    FrameSurface* const in_place = render_->in_place_surface();
    FrameSurface& surface = in_place ? *in_place : *surface_;
    const FramePainted painted =
        TESSALY_TRY(paint_frame(*paint_, surface, {status, OverlayFigures{}, false, true}, clock_));
    if (painted == FramePainted::No) return {};
    if (auto presented = present_frame(*render_, *conn_, surface); !presented)
      return std::unexpected(unless_window_gone(std::move(presented).error()));
    return {};
  }

  // One branch per kind of message, with no fallback: a new kind does not compile until it is handled.
  Result<Turn> handle_message(DisplayProcessMessage message) {
    const core::Overloaded handlers{
        [&](message::SetTextScaleFactor& m) -> Result<Turn> {
          TESSALY_INFO_TO(kMainLoopLogTarget, "Received message to set text scale factor `{}`", m.factor);
          text_scale_factor_ = m.factor;
          paint_->scale_factor = paint_scale(text_scale_factor_, geometry_.dpi);
          TESSALY_INFO_TO(kMainLoopLogTarget, "Setting paint provider scale factor to `{}`", paint_->scale_factor);
          repaint_due_ = true;
          return Turn::Continue;
        },
        [&](message::SetConfiguration& c) -> Result<Turn> {
          TESSALY_INFO_TO(kMainLoopLogTarget, "Received message to set configuration");
          if (pending_)
            merge_pending_configuration(*pending_, std::move(c.state));
          else
            pending_.emplace(std::move(c.state));
          repaint_due_ = true;
          return Turn::Continue;
        },
        [&](message::InferenceTaskFinished&) -> Result<Turn> {
          // Not logged: in async mode every scan ends with one.
          offer_last_frame_again(std::chrono::nanoseconds::zero());
          return Turn::Continue;
        },
        [&](message::RecreateCaptureProvider&) -> Result<Turn> {
          TESSALY_INFO_TO(kMainLoopLogTarget, "Received message to recreate capture provider");
          auto fresh =
              TESSALY_TRY(new_capture_provider(display_, geometry_.coordinates.width, geometry_.coordinates.height,
                                               geometry_.refresh_rate, options_.capture));
          // The last frame is the old session's: painted again or scanned, it would stand for the new one.
          drop_last_frame();
          capture_ = std::move(fresh);
          geometry_serial_.reset();  // a new session counts from its own start
          layout_serial_.reset();
          // Shown again: what it shows now may be anything, whatever the last scan saw before.
          new_picture();
          return Turn::Continue;
        },
        [&](message::TakeScreenshot&) -> Result<Turn> {
          TESSALY_INFO_TO(kMainLoopLogTarget, "Received message to take screenshot");
          screenshot_requested_ = true;
          repaint_due_ = true;
          return Turn::Continue;
        },
        [&](message::DisplayInvalidated&) -> Result<Turn> {
          TESSALY_INFO_TO(kMainLoopLogTarget, "Received message that display was invalidated");
          return std::unexpected(Error::invalid_display(display_));
        },
        [&](message::Return&) -> Result<Turn> {
          TESSALY_INFO_TO(kMainLoopLogTarget, "Received message to return");
          return Turn::Return;
        },
    };
    return std::visit(handlers, message);
  }

  // A window destroyed under the capture, the overlay or a geometry query ends the loop as
  // `DisplayInvalidated` would, whichever thread sees it first; other failures keep their own error.
  Error unless_window_gone(Error error) {
    if (const auto* w = display_.as_window()) {
      auto exists = platform::window_exists(*conn_, *w);
      if (exists && !*exists) return Error::invalid_display(display_);
    }
    return error;
  }
  Error frame_channel_closed() { return unless_window_gone(core::RecvError::closed().to_error()); }

  // How the frame that is painted came: a captured frame with its own times, or the last one again.
  struct FrameTiming {
    Instant arrived_at;
    std::optional<Duration> capture_delta;
    Duration queue_age;
  };

  Result<void> frame_iteration(platform::CapturedFrame frame) {
    const auto now = clock_.now();
    FrameTiming timing{frame.arrived_at, std::nullopt,
                       now > frame.arrived_at ? Duration(now - frame.arrived_at) : Duration::zero()};
    if (frame.capture_delta) timing.capture_delta = std::chrono::duration_cast<Duration>(*frame.capture_delta);
    // The previous buffer goes back to the capture before the new frame is worked on.
    drop_last_frame();
    // A frame laid out otherwise than the one before shows a picture no scan has seen, however the change
    // came: a resize read late or not at all (gone again by the time the geometry is read) included.
    if (layout_serial_ && frame.layout_serial != *layout_serial_) new_picture();
    layout_serial_ = frame.layout_serial;
    // The geometry is read again only when something that can change it happened before this frame was
    // drawn, and then before it is painted: never a frame in a place it has left.
    if (!geometry_serial_ || frame.geometry_serial != *geometry_serial_) {
      geometry_serial_ = frame.geometry_serial;
      if (!TESSALY_TRY(follow_display())) {
        capture_->request_frame();  // the frame does not fit any more: the next one does
        return {};
      }
    }
    last_frame_ = std::move(frame);
    last_frame_taken_ = false;
    repaint_due_ = false;  // whatever asked for it is done by this frame
    return paint_last_frame(timing);
  }

  // Nothing new was captured, but what the last frame should show has changed: a model became ready, a
  // scan ended or the rate limit now lets one run, a configuration or a screenshot request came.
  Result<void> repaint() {
    repaint_due_ = false;
    rescan_at_.reset();
    if (!last_frame_) return {};  // the first frame will do what was asked
    // Applied before painting, so that a still screen shows it now rather than after a frame that may not come.
    if (pending_) TESSALY_TRY(apply_pending_configuration());
    return paint_last_frame({clock_.now(), std::nullopt, Duration::zero()});
  }

  Result<void> paint_last_frame(const FrameTiming& timing) {
    // The next frame is captured while this one is worked on, so that it is fresh when the loop comes back
    // for it: at once when nothing in this turn waits for the model (async), else once the scan is done.
    const bool waits_for_model = scheduler_.scheduler->type() == config::ScanMode::Sync;
    if (!waits_for_model) capture_->request_frame();
    counters_->timing_enter_phase(frame_phase::kCopy);
    TESSALY_TRY(graphics_.try_get());
    // Painted where the presenter sends it from, so that presenting copies nothing; the loop's own surface
    // only while the server still reads both of the presenter's buffers (the frame is then dropped).
    FrameSurface* const in_place = render_->in_place_surface();
    FrameSurface& surface = in_place ? *in_place : *surface_;
    const auto& px = last_frame_->pixels;
    surface.copy_from(px.data(), px.width(), px.height(), px.stride(), box_.left, box_.top);
    counters_->timing_enter_phase(frame_phase::kInfer);
    // Async: painting needs only the detections published so far, so the frame is shown first and goes to
    // the model afterwards, read from the captured frame (which painting leaves as it was).
    const std::optional<inference::FrameView> unpainted = waits_for_model ? std::nullopt : captured_work_area();
    // Sync: the next frame is asked for to be ready when this one will have been presented, by how long the
    // phases left have lately taken; first as the model's run starts, so that it is captured meanwhile, and
    // again after the scan (the earlier time holds), for a frame the model did not run on.
    CaptureAhead ahead(*counters_, [this] {
      request_frame_after({frame_phase::kInferSession, frame_phase::kInferMerge, frame_phase::kInferTrack,
                           frame_phase::kInferPost, frame_phase::kPaint, frame_phase::kRender});
    });
    // While the picture is covered, scans follow each other as fast as they run.
    if (!picture_scanned()) inference::allow_scan_now(*scheduler_.scheduler);
    // A sync scan publishes this frame's detections; an async one those of the frame it was handed before.
    const std::uint64_t published_from = waits_for_model ? picture_epoch_ : in_flight_epoch_;
    const inference::InferenceWorkerOutcome scan =
        unpainted ? TESSALY_TRY(inference::collect_inference_scan(*scheduler_.scheduler, *counters_, outputs_,
                                                                  !last_frame_taken_))
                  : TESSALY_TRY(inference::run_inference_worker(*scheduler_.scheduler, surface.frame_view(), ahead,
                                                                outputs_, !last_frame_taken_));
    note_published_scans(published_from);
    if (scan.frame_taken) {
      last_frame_taken_ = true;
      in_flight_epoch_ = picture_epoch_;
    }
    rescan_at_.reset();
    if (scan.retry_after) offer_last_frame_again(*scan.retry_after);
    if (waits_for_model) request_frame_after({frame_phase::kPaint, frame_phase::kRender});
    counters_->timing_enter_phase(frame_phase::kPaint);
    const OverlayFigures figures = current_figures();
    const FramePainted painted = TESSALY_TRY(
        paint_frame(*paint_, surface, {outputs_, figures, screenshot_requested_, !picture_scanned()}, clock_));
    screenshot_requested_ = false;
    counters_->timing_enter_phase(frame_phase::kRender);
    // A frame the censors could not paint is not shown: the overlay keeps its last picture.
    if (painted == FramePainted::Yes) {
      // The overlay's thread ends with the target window too, and may see it first.
      auto presented = present_frame(*render_, *conn_, surface);
      if (!presented) return std::unexpected(unless_window_gone(std::move(presented).error()));
      if (*presented) {
        if (options_.on_frame_presented) options_.on_frame_presented(surface);
      } else {
        // Dropped while the server still read both buffers: a still window brings no newer frame to show
        // this picture (its first censored one, say), so it is painted again unless one comes first.
        offer_last_frame_again(std::chrono::nanoseconds::zero());
      }
    }
    counters_->timing_finish_frame(timing.arrived_at, timing.capture_delta, timing.queue_age);
    if (unpainted) {
      // Its time counts in the next frame's phases: this frame is already on the screen.
      const inference::InferenceWorkerOutcome started =
          TESSALY_TRY(inference::start_inference_scan(*scheduler_.scheduler, *unpainted, *counters_, outputs_));
      if (started.frame_taken) {
        last_frame_taken_ = true;
        in_flight_epoch_ = picture_epoch_;
      }
      counters_->timing_enter_phase(frame_phase::kWait);
    }
    report_model_failure();
    counters_->performance_statistics();
    usage_->sample_resource_usage();  // a failed read is a warning; its values stay
    log_performance();
    if (pending_) TESSALY_TRY(apply_pending_configuration());
    return {};
  }

  // Tells the page when the instance stops or starts again being able to censor, not with every frame.
  void report_model_failure() {
    if (outputs_.model_failure == reported_model_failure_) return;
    reported_model_failure_ = outputs_.model_failure;
    hooks_->with_instances_state([&](InstanceSlot& slot) {
      if (slot.has_instance()) slot.set_cannot_censor(reported_model_failure_);
    });
  }

  // Asks for the next frame to be ready once `phases` have taken as long as they typically (the median of the
  // last frames) take; at once before the first frame. A frame that comes later costs the loop a wait, one
  // that comes sooner waits itself and is older when shown.
  void request_frame_after(std::initializer_list<FramePhase> phases) {
    constexpr std::size_t kFrames = 15;
    const auto& history = counters_->history();
    std::vector<Duration> sums;
    for (auto it = history.rbegin(); it != history.rend() && sums.size() < kFrames; ++it) {
      Duration sum{};
      for (const FramePhase phase : phases) sum += it->phase_durations[phase].value_or(Duration::zero());
      sums.push_back(sum);
    }
    Duration typical{};
    if (!sums.empty()) {
      const auto middle = sums.begin() + static_cast<std::ptrdiff_t>(sums.size() / 2);
      std::nth_element(sums.begin(), middle, sums.end());
      typical = *middle;
    }
    // A bound against figures gone wrong: a frame is never put off for longer.
    constexpr Duration kMaxAhead = std::chrono::seconds(2);
    const Duration ahead = std::clamp(typical, Duration::zero(), kMaxAhead);
    capture_->request_frame_by(std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead));
  }

  // The display shows a picture that no scan has seen: the frames are covered until a scan of one of them
  // has published its detections (each frame's turn lets that scan past the rate limit meanwhile).
  void new_picture() { ++picture_epoch_; }
  bool picture_scanned() const { return scanned_epoch_ == picture_epoch_; }
  // After a call into the scheduler: a scan published since the last one saw a frame of `epoch`.
  void note_published_scans(std::uint64_t epoch) {
    if (outputs_.scans_published == scans_seen_) return;
    scans_seen_ = outputs_.scans_published;
    scanned_epoch_ = epoch;
  }

  // The part of the last captured frame that the surface shows, unless the frame does not cover it all (it
  // came before a geometry change).
  std::optional<inference::FrameView> captured_work_area() const {
    const auto& px = last_frame_->pixels;
    const std::int64_t w = surface_->width();
    const std::int64_t h = surface_->height();
    if (box_.left < 0 || box_.top < 0 || box_.left + w > px.width() || box_.top + h > px.height()) return std::nullopt;
    const std::size_t stride = px.stride();
    const std::size_t offset = static_cast<std::size_t>(box_.top) * stride + static_cast<std::size_t>(box_.left) * 4;
    const std::size_t size = static_cast<std::size_t>(h - 1) * stride + static_cast<std::size_t>(w) * 4;
    return inference::FrameView{px.bytes().subspan(offset, size), surface_->width(), surface_->height(), stride};
  }

  void drop_last_frame() {
    last_frame_.reset();
    rescan_at_.reset();
  }

  // The last frame is painted again once `wait` has passed, unless a newer frame comes first and does the
  // work: the wait is at least two capture intervals, so a changing screen is never painted twice per frame
  // and a still one waits only that long.
  void offer_last_frame_again(std::chrono::nanoseconds wait) {
    const auto at =
        std::chrono::steady_clock::now() +
        std::max<std::chrono::nanoseconds>(wait, 2 * platform::capture_min_interval(geometry_.refresh_rate));
    if (!rescan_at_ || at < *rescan_at_) rescan_at_ = at;
  }

  // The statistics and usage as they stood after the previous frame.
  OverlayFigures current_figures() const { return overlay_figures(counters_->statistics(), usage_->usage()); }

  void log_performance() {
    const auto now = clock_.now();
    using std::chrono::milliseconds;
    if (std::chrono::duration_cast<milliseconds>(now - summary_mark_).count() > 9999) {
      TESSALY_INFO_TO(kMainLoopLogTarget, "{}", performance_summary_line(current_figures()));
      summary_mark_ = now;
    }
    if (performance_logging_ && std::chrono::duration_cast<std::chrono::seconds>(now - detail_mark_).count() >= 2) {
      TESSALY_INFO_TO(kMainLoopLogTarget, "{}", performance_detail_line(current_figures(), outputs_));
      detail_mark_ = now;
    }
  }

  Result<void> apply_pending_configuration() {
    auto pending = std::move(*pending_);
    pending_.reset();
    const CensorMemberSet censor_members =
        pending.censor_config ? present_censor_members(*pending.censor_config) : CensorMemberSet{};
    std::optional<inference::ScanConfigChangeSet> scan_members;
    std::optional<config::ScanConfig> scan_before;
    if (pending.scan_config) {
      scan_members = present_scan_members(*pending.scan_config);
      scan_before = state_.scan_config;
    }
    merge_partial_persistent_state(std::move(pending), state_);
    performance_logging_ = state_.debug_config.performance_logging;
    if (scan_members) {
      // The page sends every setting at its start and with each edit; only what differs reaches the model,
      // which otherwise would be loaded again and leave the content bare meanwhile.
      const inference::ScanConfigChangeSet changed =
          inference::changed_scan_config_fields(*scan_before, state_.scan_config, *scan_members);
      if (!changed.empty()) {
        TESSALY_TRY(inference::update_inference_scheduler(*scheduler_.scheduler, state_.scan_config, changed));
        last_frame_taken_ = false;  // scanned again once the new settings are in place
      }
    }
    load_paint_resources(*paint_, state_.censor_config, censor_members, state_.keybinds_config.exit,
                         state_.debug_config);
    return attribute_monitor_ ? attribute_monitor_->update(state_.instances_config) : Result<void>();
  }

  // Reads the geometry and follows it; false when a frame captured before this call no longer fits (the
  // window is minimised, or the capture's size changed).
  Result<bool> follow_display() {
    if (const auto* w = display_.as_window()) {
      auto iconic = platform::is_window_iconic(*conn_, *w);
      if (!iconic) return std::unexpected(unless_window_gone(std::move(iconic).error()));
      if (*iconic) return false;  // the last geometry stays
    }
    auto queried = platform::query_display_geometry(*conn_, display_);
    if (!queried) return std::unexpected(unless_window_gone(std::move(queried).error()));
    const auto next = *queried;
    const GeometryChange change = compare_geometry(geometry_, next);
    for (const auto& line : change.lines) TESSALY_INFO_TO(kMainLoopLogTarget, "{}", line);
    // Stored before the resizes: a failed resize ends the loop rather than being tried again.
    geometry_.coordinates = next.coordinates;
    geometry_.work_coordinates = next.work_coordinates;
    geometry_.refresh_rate = next.refresh_rate;
    if (change.resize_capture) {
      TESSALY_INFO_TO(kMainLoopLogTarget, "Resizing capture provider");
      TESSALY_TRY(capture_->resize(next.coordinates.width, next.coordinates.height));
      // Laid out anew at its new size: nothing of the last scan's places holds.
      new_picture();
    }
    if (change.resize_surface) {
      const auto w = static_cast<std::uint32_t>(std::max(next.work_coordinates.width, 0));
      const auto h = static_cast<std::uint32_t>(std::max(next.work_coordinates.height, 0));
      TESSALY_INFO_TO(kMainLoopLogTarget, "Resizing render provider swap chain");
      if (auto resized = resize_swap_chain(*render_, w, h); !resized)
        return std::unexpected(unless_window_gone(std::move(resized).error()));
      TESSALY_INFO_TO(kMainLoopLogTarget, "Recreating texture");
      surface_ = TESSALY_TRY(FrameSurface::create(w, h));
    }
    if (change.dpi_changed) {
      paint_->scale_factor = paint_scale(text_scale_factor_, next.dpi);
      TESSALY_INFO_TO(kMainLoopLogTarget, "Setting paint provider scale factor to `{}`", paint_->scale_factor);
    }
    geometry_.dpi = next.dpi;
    box_ = source_box(geometry_);
    // A frame of the old size does not show what the overlay covers now; the resize brings a new one.
    return !change.resize_capture;
  }

  // Inputs.
  std::shared_ptr<const AppHooks> hooks_;
  config::PersistentState state_;
  double text_scale_factor_;
  Display display_;
  MessageSender sender_;  // handed to the window event hooks of a window instance
  MessageReceiver receiver_;
  const DisplayProcessOptions& options_;
  const core::Clock& clock_;
  std::optional<GraphicsEnvironmentCell> own_graphics_;  // when the options give none
  GraphicsEnvironmentCell& graphics_;

  // Created in this order, released in the reverse one.
  std::optional<platform::Connection> conn_;
  platform::DisplayGeometry geometry_;
  std::optional<FrameSurface> surface_;
  SchedulerGuard scheduler_;
  std::optional<PaintProvider> paint_;
  std::optional<CaptureProvider> capture_;
  std::optional<RenderProvider> render_;
  std::optional<DisplayWinEventHooks> win_hooks_;  // window instances only
  std::optional<DwmAttributeMonitorGuard> attribute_monitor_;
  std::optional<PerformanceCounters> counters_;
  std::optional<ResourceUsageCounters> usage_;
  inference::InferenceOutputs outputs_;
  std::optional<std::string> reported_model_failure_;  // what the instances state says of it
  std::optional<config::PartialPersistentState> pending_;
  // The last captured frame, kept after its turn so that it can be painted again when nothing newer comes
  // (captures are paced by damage); released when a newer one comes or the geometry changes, and first
  // at the teardown. Holding it keeps one of the capture's three buffers.
  std::optional<platform::CapturedFrame> last_frame_;
  // The capture's geometry serial when the geometry was last read, and the layout serial of the last
  // frame; none before the session's first frame.
  std::optional<std::uint64_t> geometry_serial_;
  std::optional<std::uint64_t> layout_serial_;

  // The pictures the display has shown, counted from 1 at the start and once more with each new layout of
  // the frames (a resize, however late it is read), each resize of the capture and each new capture (a
  // restore); the one the published detections were scanned from (0: none yet), and the one of the frame a
  // running async scan was handed. The last frame is always of the current picture.
  std::uint64_t picture_epoch_ = 1;
  std::uint64_t scanned_epoch_ = 0;
  std::uint64_t in_flight_epoch_ = 0;
  std::uint64_t scans_seen_ = 0;  // `outputs_.scans_published` when last looked at

  bool performance_logging_ = false;
  bool screenshot_requested_ = false;
  bool last_frame_taken_ = false;  // went to a scan with the settings in place now
  bool repaint_due_ = false;
  core::Deadline rescan_at_;  // when the last frame is painted again (a task ended, the rate limit let it pass)
  SourceBox box_;
  Instant summary_mark_;
  Instant detail_mark_;
};

}  // namespace

Result<void> display_process_main_loop(std::shared_ptr<const AppHooks> hooks, config::PersistentState state,
                                       double text_scale_factor, Display display, MessageSender sender,
                                       MessageReceiver receiver, const DisplayProcessOptions& options) {
  MainLoop loop(std::move(hooks), std::move(state), text_scale_factor, display, std::move(sender), std::move(receiver),
                options);
  return loop.run();
}

}  // namespace tessaly::display_process
