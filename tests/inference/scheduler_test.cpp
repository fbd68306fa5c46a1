// Scheduling with a manual clock; the scans run real sessions of the generated models.

#include "inference/scheduler.hpp"

#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "test_support.hpp"

namespace tessaly::inference {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace k = scan_config_change;

TEST(MinScanInterval, OneSecondOverTheWholeRate) {
  const std::pair<float, std::chrono::nanoseconds> cases[] = {
      {500.0f, 2ms},
      {30.0f, 33'333'333ns},
      {2.9f, 500ms},
      {2.0f, 500ms},
      {1.5f, 1s},
      {1.0f, 1s},
      // A whole part of 0 scans once a second.
      {0.99f, 1s},
      {0.0f, 1s},
      {-4.0f, 1s},
      {std::nanf(""), 1s},
      {5e9f, 0ns},
  };
  for (auto [rate, interval] : cases) EXPECT_EQ(min_scan_interval(rate), interval) << rate;
}

class SchedulerTest : public testing::Test {
 protected:
  GatedRuntime gated;
  core::ManualClock clock;
  InferenceContext context{&gated.runtime(), &clock};
  RecordingTimer timer;
  InferenceOutputs outputs;

  Result<InferenceWorkerOutcome> frame(InferenceScheduler& s, const Image& image, bool scan = true) {
    timer.phases.clear();
    return run_inference_worker(s, image.view(), timer, outputs, scan);
  }
  static InferenceSectioner& sync_sectioner(InferenceScheduler& s) {
    return *std::get<SyncInferenceScheduler>(s.scheduler).sectioner;
  }
  static auto& async_slot(InferenceScheduler& s) {
    return std::get<AsyncInferenceScheduler>(s.scheduler).sectioner_slot;
  }
};

using Phases = std::vector<std::uint8_t>;

TEST_F(SchedulerTest, SyncScansTheFirstFrameThenAtMostAtTheRateLimit) {
  config::ScanConfig c = scan_config(red_64());
  c.rate_limit = 1.0f;
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Sync, c, context);
  sync_sectioner(s).session.wait_finished();
  Image image(64, 64);
  image.red_square(8, 8, 16);

  // The first frame collects the session, so the scan runs the model.
  auto first = frame(s, image);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->frame_taken);
  EXPECT_EQ(timer.phases, (Phases{4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(outputs.detections.size(), 1u);

  outputs.detections.clear();
  for (auto [step, left] : {std::pair{500ms, 500ms}, std::pair{499ms, 1ms}}) {
    clock.advance(step);
    auto turned_away = frame(s, image);
    ASSERT_TRUE(turned_away.has_value());
    EXPECT_FALSE(turned_away->frame_taken);
    EXPECT_EQ(turned_away->retry_after, left) << "when the same frame is worth offering again";
    EXPECT_TRUE(timer.phases.empty());
    EXPECT_TRUE(outputs.detections.empty());  // untouched between scans
  }
  // A frame already taken is not scanned again, and nothing is to be waited for.
  auto again = frame(s, image, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->retry_after, std::nullopt);
  clock.advance(1ms);
  ASSERT_TRUE(frame(s, image).has_value());
  EXPECT_EQ(timer.phases, (Phases{4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(outputs.detections.size(), 1u);
  EXPECT_EQ(outputs.detections[0].track_id, 1u);
  stop_inference_scheduler(std::move(s));
}

TEST_F(SchedulerTest, AsyncPaintsWithEarlierDetectionsAndCollectsOnTheFirstFrameAllowed) {
  config::ScanConfig c = scan_config(red_64());
  c.mode = config::ScanMode::Async;
  c.rate_limit = 10.0f;
  gated.hold();  // the session cannot load yet
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Async, c, context);
  Image image(64, 64);
  image.red_square(8, 8, 16);
  const Detection earlier{std::nullopt, Rect{1, 2, 3, 4}, 0.9f, config::ContentKind::FemaleBreast};
  outputs.detections = {earlier};

  // No model yet: no scan starts, only the status is published; what was found before stays painted.
  auto waiting = frame(s, image);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->frame_taken);
  EXPECT_EQ(timer.phases, Phases{4});
  EXPECT_FALSE(async_slot(s).is_running());
  EXPECT_EQ(outputs.status_text, "Starting ML model");
  ASSERT_EQ(outputs.detections.size(), 1u);
  EXPECT_EQ(outputs.detections[0].rect, earlier.rect);

  gated.open();
  async_slot(s).value()->session.wait_finished();
  clock.advance(200ms);
  auto taken = frame(s, image);  // the session is collected and the scan dispatched
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->frame_taken);
  EXPECT_EQ(timer.phases, Phases{4});
  EXPECT_TRUE(async_slot(s).is_running());
  EXPECT_EQ(outputs.detections[0].rect, earlier.rect);  // painted on while the scan runs

  async_slot(s).wait_finished();
  clock.advance(50ms);
  // The frame was taken: its scan is collected and published, and no other is started for it.
  auto collected = frame(s, image, false);
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(timer.phases, Phases{9});
  EXPECT_FALSE(async_slot(s).is_running());
  ASSERT_EQ(outputs.detections.size(), 1u);
  EXPECT_EQ(outputs.detections[0].rect, (Rect{7.5f, 7.5f, 17, 17}));  // half a model pixel wider each side
  EXPECT_EQ(outputs.status_text, std::nullopt);

  // A new frame 50 ms after the collection: turned away until 100 ms have passed.
  clock.advance(50ms);
  auto soon = frame(s, image);
  ASSERT_TRUE(soon.has_value());
  EXPECT_EQ(soon->retry_after, 50ms);
  EXPECT_TRUE(timer.phases.empty());
  clock.advance(50ms);
  auto dispatched = frame(s, image);
  ASSERT_TRUE(dispatched.has_value());
  EXPECT_TRUE(dispatched->frame_taken);
  EXPECT_EQ(timer.phases, Phases{4});

  async_slot(s).wait_finished();
  stop_inference_scheduler(std::move(s));  // waits for the scan in flight
}

// The owner that shows a frame before the model gets it: the same scans in two calls per frame.
TEST_F(SchedulerTest, AsyncCollectBeforePaintingAndStartAfterPresentingDoWhatOneCallDoes) {
  config::ScanConfig c = scan_config(red_64());
  c.rate_limit = 10.0f;
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Async, c, context);
  async_slot(s).value()->session.wait_finished();
  Image image(64, 64);
  image.red_square(8, 8, 16);
  auto collect = [&](bool scan = true) {
    timer.phases.clear();
    return collect_inference_scan(s, timer, outputs, scan);
  };
  auto start = [&] {
    timer.phases.clear();
    return start_inference_scan(s, image.view(), timer, outputs);
  };

  // Nothing runs yet: the first call lets the frame through and the second dispatches it.
  auto let_through = collect();
  ASSERT_TRUE(let_through.has_value());
  EXPECT_FALSE(let_through->frame_taken);
  EXPECT_TRUE(timer.phases.empty());
  EXPECT_FALSE(async_slot(s).is_running());
  auto started = start();
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->frame_taken);
  EXPECT_EQ(timer.phases, Phases{4});
  EXPECT_TRUE(async_slot(s).is_running());
  EXPECT_TRUE(outputs.detections.empty());

  // The finished scan is published before painting, and the same frame's dispatch follows after presenting.
  async_slot(s).wait_finished();
  clock.advance(200ms);
  auto published = collect();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(timer.phases, Phases{9});
  ASSERT_EQ(outputs.detections.size(), 1u);
  EXPECT_EQ(outputs.detections[0].rect, (Rect{7.5f, 7.5f, 17, 17}));  // half a model pixel wider each side
  EXPECT_FALSE(async_slot(s).is_running());
  auto next = start();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->frame_taken);
  EXPECT_EQ(timer.phases, Phases{4});
  EXPECT_TRUE(async_slot(s).is_running());

  // Turned away by the rate limit, or a frame already taken: the second call starts nothing.
  async_slot(s).wait_finished();
  clock.advance(50ms);
  auto soon = collect();
  ASSERT_TRUE(soon.has_value());
  EXPECT_EQ(soon->retry_after, 50ms);
  auto not_started = start();
  ASSERT_TRUE(not_started.has_value());
  EXPECT_FALSE(not_started->frame_taken);
  EXPECT_TRUE(timer.phases.empty());
  clock.advance(50ms);
  ASSERT_TRUE(collect(false).has_value());
  EXPECT_EQ(timer.phases, Phases{9});
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(timer.phases.empty());
  EXPECT_FALSE(async_slot(s).is_running());
  stop_inference_scheduler(std::move(s));
}

TEST_F(SchedulerTest, AsyncRunErrorsSurfaceOnTheFrameThatCollectsThem) {
  config::MlModel wrong = red_64();
  wrong.output_stride_count = 100;  // the model gives 84 candidates
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Async, scan_config(wrong), context);
  async_slot(s).value()->session.wait_finished();
  Image image(64, 64);
  ASSERT_TRUE(frame(s, image).has_value());
  async_slot(s).wait_finished();
  clock.advance(1s);
  auto r = frame(s, image);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display_text().find("red_64.onnx"), std::string::npos);
}

TEST_F(SchedulerTest, AsyncConfigurationChangesWaitForTheScanAndDropIt) {
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Async, scan_config(red_64()), context);
  async_slot(s).value()->session.wait_finished();
  Image image(64, 64);
  image.red_square(8, 8, 16);
  ASSERT_TRUE(frame(s, image).has_value());
  ASSERT_TRUE(async_slot(s).is_running());

  config::ScanConfig c = scan_config(red_64());
  c.rate_limit = 2.0f;
  gated.hold();  // behind the scan in flight: the session's own task waits until the frame below is tried
  ASSERT_TRUE(update_inference_scheduler(s, c, {k::kRateLimit}).has_value());
  EXPECT_TRUE(async_slot(s).is_ready());
  EXPECT_TRUE(outputs.detections.empty());
  EXPECT_EQ(std::get<AsyncInferenceScheduler>(s.scheduler).min_scan_interval, 500ms);

  // The session takes the new settings on a task of its own; meanwhile a frame is not taken.
  auto meanwhile = frame(s, image);
  ASSERT_TRUE(meanwhile.has_value());
  EXPECT_FALSE(meanwhile->frame_taken);
  gated.open();
  async_slot(s).value()->session.wait_finished();
  ASSERT_TRUE(frame(s, image).has_value());  // no scan was collected, so this frame dispatches anew
  EXPECT_EQ(timer.phases, Phases{4});
  EXPECT_TRUE(async_slot(s).is_running());
  stop_inference_scheduler(std::move(s));
}

TEST_F(SchedulerTest, TheModeKeyRecreatesTheSchedulerOnlyForTheOtherKind) {
  config::ScanConfig c = scan_config(red_64());
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Sync, c, context);
  sync_sectioner(s).session.wait_finished();
  const InferenceSectioner* kept = &sync_sectioner(s);
  core::log::ScopedCapture capture;
  ASSERT_TRUE(update_inference_scheduler(s, c, {k::kMode}).has_value());
  EXPECT_EQ(&sync_sectioner(s), kept) << "the same kind keeps its scheduler and its model";
  EXPECT_TRUE(capture.messages().empty());

  gated.hold();  // no session task logs meanwhile
  c.mode = config::ScanMode::Async;
  ASSERT_TRUE(update_inference_scheduler(s, c, {k::kMode, k::kRateLimit}).has_value());
  EXPECT_EQ(s.type(), config::ScanMode::Async);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Inference scheduler type changed from SyncInferenceScheduler to AsyncInferenceScheduler, "
                "recreating inference scheduler",
                "Creating async inference scheduler", "Creating inference sectioner"}));
  gated.open();
  stop_inference_scheduler(std::move(s));
}

// The owner sleeps between frames: every task that may change what it can do next tells it when it ends.
TEST_F(SchedulerTest, ModelLoadsAndScansTellTheirEnd) {
  std::atomic<int> told = 0;
  context.on_task_finished = [&] { ++told; };
  config::ScanConfig c = scan_config(red_64());
  c.mode = config::ScanMode::Async;
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Async, c, context);
  async_slot(s).value()->session.wait_finished();
  Image image(64, 64);
  image.red_square(8, 8, 16);
  ASSERT_TRUE(frame(s, image).has_value());  // collects the load, starts a scan
  async_slot(s).wait_finished();
  // Told on a worker of the run time: waited for, with a bound against a hang.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (told.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(told.load(), 2) << "the model load and the scan";
  stop_inference_scheduler(std::move(s));
}

// The whole path on the 640 model: a red square in a 16:9 frame, seen by both adaptive sections, comes
// out as one tracked detection of kind 4 around it.
TEST_F(SchedulerTest, RedSquareThroughTheWholePathOnTheDefaultLayoutModel) {
  config::ScanConfig c = scan_config(red_640());
  c.sectioning = {config::SectioningMode::Adaptive, 1, 1, 0.25f};
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Sync, c, context);
  InferenceSectioner& sectioner = sync_sectioner(s);
  sectioner.session.wait_finished();
  Image image(1280, 720);  // sections (0, 0, 800, 720) and (480, 0, 800, 720)
  image.red_square(600, 300, 80);

  // One section per batch found: scanned whole by the loaded session while it is built for two beside it.
  ASSERT_TRUE(frame(s, image).has_value());
  EXPECT_EQ(outputs.detections.size(), 1u);
  EXPECT_EQ(outputs.sections, (SectionsOutput{{{0, 0, 1280, 720}}, 1, 1}));
  sectioner.batch_count_rebuild.wait_finished();
  clock.advance(1s);
  auto r = frame(s, image);
  ASSERT_TRUE(r.has_value()) << r.error().display_text();
  ASSERT_EQ(outputs.detections.size(), 1u);
  const Detection& d = outputs.detections[0];
  EXPECT_EQ(d.track_id, 1u);
  EXPECT_EQ(d.content_kind, config::ContentKind::FemaleBreast);
  EXPECT_NEAR(d.rect.x, 600.0f, 1.5f);
  EXPECT_NEAR(d.rect.y, 300.0f, 1.5f);
  EXPECT_NEAR(d.rect.width, 80.0f, 1.5f);
  EXPECT_NEAR(d.rect.height, 80.0f, 1.5f);
  EXPECT_EQ(outputs.sections, (SectionsOutput{{{0, 0, 800, 720}, {480, 0, 800, 720}}, 2, 1}));
  EXPECT_EQ(outputs.tracked_merged_count, 1u);
  stop_inference_scheduler(std::move(s));
}

}  // namespace
}  // namespace tessaly::inference
