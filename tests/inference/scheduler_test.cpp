// Scheduling with a manual clock; the scans run real sessions of the generated models.

#include "inference/scheduler.hpp"

#include <cmath>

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

  Result<void> frame(InferenceScheduler& s, const Image& image) {
    timer.phases.clear();
    return run_inference_worker(s, image.view(), timer, outputs);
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
  ASSERT_TRUE(frame(s, image).has_value());
  EXPECT_EQ(timer.phases, (Phases{4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(outputs.detections.size(), 1u);

  outputs.detections.clear();
  for (auto step : {500ms, 499ms}) {
    clock.advance(step);
    ASSERT_TRUE(frame(s, image).has_value());
    EXPECT_TRUE(timer.phases.empty());
    EXPECT_TRUE(outputs.detections.empty());  // untouched between scans
  }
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
  gated.hold();  // neither the session nor the first scan can run yet
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Async, c, context);
  Image image(64, 64);
  image.red_square(8, 8, 16);

  ASSERT_TRUE(frame(s, image).has_value());  // dispatched, scan started
  EXPECT_EQ(timer.phases, Phases{4});
  EXPECT_TRUE(async_slot(s).is_running());
  clock.advance(200ms);
  ASSERT_TRUE(frame(s, image).has_value());  // still running: nothing waits, nothing is published
  EXPECT_EQ(timer.phases, Phases{4});
  EXPECT_FALSE(outputs.status_text.has_value());

  gated.open();
  async_slot(s).wait_finished();
  clock.advance(50ms);
  ASSERT_TRUE(frame(s, image).has_value());  // collected and published, next scan dispatched
  EXPECT_EQ(timer.phases, (Phases{9, 4}));
  EXPECT_EQ(outputs.status_text, "Starting ML model");
  EXPECT_TRUE(outputs.detections.empty());

  async_slot(s).wait_finished();
  clock.advance(50ms);
  ASSERT_TRUE(frame(s, image).has_value());  // finished, but 100 ms have not passed since the collection
  EXPECT_TRUE(timer.phases.empty());
  EXPECT_TRUE(outputs.detections.empty());
  clock.advance(50ms);
  ASSERT_TRUE(frame(s, image).has_value());
  EXPECT_EQ(timer.phases, (Phases{9, 4}));
  ASSERT_EQ(outputs.detections.size(), 1u);
  EXPECT_EQ(outputs.detections[0].rect, (Rect{8, 8, 16, 16}));
  EXPECT_EQ(outputs.status_text, std::nullopt);
  stop_inference_scheduler(std::move(s));  // waits for the scan in flight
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
  ASSERT_TRUE(update_inference_scheduler(s, c, {k::kRateLimit}).has_value());
  EXPECT_TRUE(async_slot(s).is_ready());
  EXPECT_TRUE(outputs.detections.empty());
  EXPECT_EQ(std::get<AsyncInferenceScheduler>(s.scheduler).min_scan_interval, 500ms);

  ASSERT_TRUE(frame(s, image).has_value());  // no scan was collected, so this frame dispatches anew
  EXPECT_EQ(timer.phases, Phases{4});
  EXPECT_TRUE(async_slot(s).is_running());
  stop_inference_scheduler(std::move(s));
}

TEST_F(SchedulerTest, TheModeKeyRecreatesTheSchedulerEvenForTheSameMode) {
  config::ScanConfig c = scan_config(red_64());
  gated.hold();  // no session task logs meanwhile; the old one is cancelled unstarted
  InferenceScheduler s = new_inference_scheduler(config::ScanMode::Sync, c, context);
  core::log::ScopedCapture capture;
  ASSERT_TRUE(update_inference_scheduler(s, c, {k::kMode}).has_value());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Inference scheduler type changed from SyncInferenceScheduler to SyncInferenceScheduler, "
                "recreating inference scheduler",
                "Creating sync inference scheduler", "Creating inference sectioner"}));

  c.mode = config::ScanMode::Async;
  ASSERT_TRUE(update_inference_scheduler(s, c, {k::kMode, k::kRateLimit}).has_value());
  EXPECT_EQ(s.type(), config::ScanMode::Async);
  gated.open();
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

  ASSERT_TRUE(frame(s, image).has_value());  // one section per batch found: rebuild for two
  EXPECT_TRUE(outputs.detections.empty());
  sectioner.session.wait_finished();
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
