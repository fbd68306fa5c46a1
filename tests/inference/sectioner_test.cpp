// The sectioner over real sessions of the small generated models, with a run time whose blocking pool the
// tests can hold shut and a clock that moves only when told.

#include "inference/sectioner.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "test_support.hpp"

namespace tessaly::inference {
namespace {

using namespace testing_support;
using config::ContentKind;
namespace k = scan_config_change;

class SectionerTest : public testing::Test {
 protected:
  GatedRuntime gated;
  core::ManualClock clock;
  InferenceContext context{&gated.runtime(), &clock};

  std::unique_ptr<InferenceSectioner> make(const config::ScanConfig& c) { return new_inference_sectioner(c, context); }
  static Result<std::vector<Detection>> scan(InferenceSectioner& s, const Image& image) {
    TESSALY_TRY(dispatch_frame_inference(s, image.view()));
    return run_inference_session(s, nullptr);
  }
};

TEST_F(SectionerTest, RunsBeforeTheSessionIsLoadedAreEmptyThenTheSquareIsTracked) {
  gated.hold();
  auto s = make(scan_config(red_64()));
  Image image(128, 96);
  image.red_square(40, 30, 24);

  auto early = run_inference_session(*s, nullptr);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().display_text(), "Run properties must be set");

  auto r = scan(*s, image);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  InferenceOutputs out;
  publish_inference_outputs(out, *r, *s);
  EXPECT_EQ(out.status_text, "Starting ML model");
  EXPECT_EQ(out.model_failure, std::nullopt) << "a model that starts has not failed";
  EXPECT_EQ(out.sections, (SectionsOutput{{{0, 0, 128, 96}}, 1, 1}));

  gated.open();
  s->session.wait_finished();
  clock.advance(std::chrono::milliseconds(500));
  r = scan(*s, image);
  ASSERT_TRUE(r.has_value()) << r.error().display_text();
  ASSERT_EQ(r->size(), 1u);
  const Detection& d = (*r)[0];
  EXPECT_EQ(d.track_id, 1u);
  EXPECT_EQ(d.content_kind, ContentKind::FemaleBreast);
  EXPECT_EQ(d.rect, (Rect{39, 29, 26, 26}));  // two frame pixels a model pixel: one more each side
  publish_inference_outputs(out, *r, *s);
  EXPECT_EQ(out.status_text, std::nullopt);
  EXPECT_EQ(out.detections, *r);
  EXPECT_EQ(out.tracked_merged_count, 1u);
  EXPECT_EQ(out.tracked_output_count, 1u);
}

// A new section count is built beside the loaded session, which scans every frame in its own count
// meanwhile: a rebuild never leaves a frame unscanned. Once built, the frames are cut in the new count and
// the overlap merged.
TEST_F(SectionerTest, AdaptiveSectionsAreRebuiltBesideTheLoadedSessionWhichScansMeanwhile) {
  config::ScanConfig c = scan_config(red_64());
  c.sectioning = {config::SectioningMode::Adaptive, 1, 1, 0.25f};
  auto s = make(c);
  s->session.wait_finished();
  Image image(256, 128);  // two sections: (0, 0, 160, 128) and (96, 0, 160, 128)
  image.red_square(100, 40, 40);

  core::log::ScopedCapture capture;
  gated.hold();
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::milliseconds(400));
    auto r = scan(*s, image);  // a batch of 1 for 2 sections: rebuilt beside, scanned whole meanwhile
    ASSERT_TRUE(r.has_value()) << r.error().display_text();
    EXPECT_TRUE(s->input_prepared);
    EXPECT_TRUE(s->batch_count_rebuild.is_running());
    EXPECT_EQ(s->last_sections, (SectionsOutput{{{0, 0, 256, 128}}, 1, 1}));
    ASSERT_EQ(r->size(), 1u) << "scanned by the loaded session while the rebuild waits";
  }
  gated.open();
  s->batch_count_rebuild.wait_finished();
  const auto messages = capture.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Updating inference session with `2` batch count"), 1);

  auto r = scan(*s, image);
  ASSERT_TRUE(r.has_value()) << r.error().display_text();
  EXPECT_EQ(s->last_sections, (SectionsOutput{{{0, 0, 160, 128}, {96, 0, 160, 128}}, 2, 1}));
  ASSERT_EQ(r->size(), 1u);  // seen by both sections, merged into one
  // Within a model pixel (2.5 frame pixels) of the square, and never inside it.
  const Rect& box = (*r)[0].rect;
  EXPECT_NEAR(box.x, 100.0f, 2.5f);
  EXPECT_NEAR(box.y, 40.0f, 2.5f);
  EXPECT_LE(box.x, 100.0f);
  EXPECT_LE(box.y, 40.0f);
  EXPECT_GE(box.x + box.width, 140.0f);
  EXPECT_GE(box.y + box.height, 80.0f);
  EXPECT_NEAR(box.width, 40.0f, 5.0f);
  EXPECT_NEAR(box.height, 40.0f, 5.0f);
  EXPECT_EQ(s->session.value()->loaded()->batch_count, 2u);
}

// A rebuild is put in place only in the session it was built for: one that a configuration replaced
// meanwhile keeps its own parts, and a frame once the count has settled again builds for it.
TEST_F(SectionerTest, ABatchCountRebuiltForAReplacedSessionIsDropped) {
  config::ScanConfig c = scan_config(red_64());
  c.sectioning = {config::SectioningMode::Adaptive, 1, 1, 0.25f};
  auto s = make(c);
  s->session.wait_finished();
  Image image(256, 128);
  gated.hold();
  ASSERT_TRUE(scan(*s, image));
  ASSERT_TRUE(s->batch_count_rebuild.is_running());
  c.object_filtering.score_threshold = 0.4f;
  update_inference_sectioner_with_config(*s, c, {k::kScoreThreshold});
  gated.open();
  s->batch_count_rebuild.wait_finished();
  s->session.wait_finished();
  ASSERT_TRUE(scan(*s, image));
  EXPECT_EQ(s->session.value()->loaded()->batch_count, 1u);
  EXPECT_FALSE(s->batch_count_rebuild.is_running());
  clock.advance(kSectionCountSettleTime);
  ASSERT_TRUE(scan(*s, image));
  ASSERT_TRUE(s->batch_count_rebuild.is_running()) << "built again for the session in place";
  s->batch_count_rebuild.wait_finished();
  ASSERT_TRUE(scan(*s, image));
  EXPECT_EQ(s->session.value()->loaded()->batch_count, 2u);
}

// A window manager's animation passes through sizes (a restore through 380 × 22) whose adaptive section
// count differs from the session's: the session is rebuilt only for a count that lasts.
TEST_F(SectionerTest, AdaptiveSectionCountsRebuildTheSessionOnlyOnceTheyHaveSettled) {
  config::ScanConfig c = scan_config(red_64());
  c.sectioning = {config::SectioningMode::Adaptive, 1, 1, 0.25f};
  auto s = make(c);
  s->session.wait_finished();
  Image wide(256, 128);
  wide.red_square(20, 40, 40);
  core::log::ScopedCapture capture;
  const auto rebuilds = [&] {
    const auto m = capture.messages();
    return std::count_if(m.begin(), m.end(),
                         [](const std::string& l) { return l.starts_with("Updating inference session with"); });
  };
  // The session's first frames rebuild it at once.
  ASSERT_TRUE(scan(*s, wide));
  s->batch_count_rebuild.wait_finished();
  ASSERT_TRUE(scan(*s, wide));
  ASSERT_EQ(s->session.value()->loaded()->batch_count, 2u);
  ASSERT_EQ(rebuilds(), 1);

  // A passing size: scanned in the session's two sections; no rebuild, however often it is scanned.
  Image strip(352, 22);
  strip.red_square(300, 2, 16);
  for (int i = 0; i < 3; ++i) {
    clock.advance(std::chrono::milliseconds(300));
    auto r = scan(*s, strip);
    ASSERT_TRUE(r.has_value()) << r.error().display_text();
    EXPECT_FALSE(s->batch_count_rebuild.is_running());
    EXPECT_EQ(s->last_sections->columns, 2u);
    EXPECT_EQ(s->last_sections->sections.size(), 2u);
    ASSERT_EQ(r->size(), 1u) << "the frame is still scanned";
  }
  clock.advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(scan(*s, wide));  // back to the session's count before the strip lasted
  EXPECT_EQ(rebuilds(), 1);
  EXPECT_FALSE(s->unsettled_count.has_value());

  // A size that lasts: rebuilt once the settle time has passed since the first frame that asked for it.
  Image wider(384, 128);  // three sections
  ASSERT_TRUE(scan(*s, wider));
  clock.advance(kSectionCountSettleTime - std::chrono::milliseconds(1));
  ASSERT_TRUE(scan(*s, wider));
  EXPECT_EQ(rebuilds(), 1);
  EXPECT_EQ(s->last_sections->columns, 2u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(scan(*s, wider));
  s->batch_count_rebuild.wait_finished();
  EXPECT_EQ(rebuilds(), 2);
  ASSERT_TRUE(scan(*s, wider));
  EXPECT_EQ(s->session.value()->loaded()->batch_count, 3u);
  EXPECT_EQ(s->last_sections->columns, 3u);
}

TEST_F(SectionerTest, ZeroColumnsOrRowsCountAsOne) {
  EXPECT_EQ(configured_batch_count(0, 0), 1u);
  EXPECT_EQ(configured_batch_count(0, 3), 3u);
  config::ScanConfig c = scan_config(red_64());
  c.sectioning = {config::SectioningMode::Fixed, 0, 0, 0.25f};
  auto s = make(c);
  s->session.wait_finished();
  Image image(64, 64);
  image.red_square(10, 10, 8);
  auto r = scan(*s, image);
  ASSERT_TRUE(r.has_value()) << r.error().display_text();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(s->session.value()->loaded()->batch_count, 1u);
}

TEST_F(SectionerTest, ModelLoadFailuresShowTheirStatusAndRetryOnTheNextConfiguration) {
  struct Case {
    config::ScanConfig config;
    const char* status;
  };
  config::MlModel no_path = red_64();
  no_path.path.reset();
  config::MlModel unreadable = red_64();
  unreadable.path = model_path("missing.onnx");
  config::ScanConfig unknown = scan_config(red_64());
  unknown.ml_model = 9;
  const Case cases[] = {{unknown, "The active ML model is unknown"},
                        {scan_config(no_path), "The active ML model has no source set"},
                        {scan_config(unreadable), "There was an error reading the bytes of the active ML model"}};
  Image image(64, 64);
  image.red_square(10, 10, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto s = make(c.config);
    s->session.wait_finished();
    auto r = scan(*s, image);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(session_status_text(*s), c.status);
    InferenceOutputs out;
    publish_inference_status(out, *s);
    EXPECT_EQ(out.model_failure, c.status);
    EXPECT_TRUE(s->session.is_ready());  // a failed model is not retried frame after frame

    update_inference_sectioner_with_config(*s, scan_config(red_64()), {k::kMlModel});
    EXPECT_TRUE(s->session.is_running());
    s->session.wait_finished();
    r = scan(*s, image);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(session_status_text(*s), std::nullopt);
    publish_inference_outputs(out, *r, *s);
    EXPECT_EQ(out.model_failure, std::nullopt);
  }
}

TEST_F(SectionerTest, ASessionTaskThatFailsOtherwiseEndsTheDispatchThatCollectsIt) {
  const auto junk = std::filesystem::temp_directory_path() / "tessaly_sectioner_junk.onnx";
  std::ofstream(junk) << "not a model";
  config::MlModel m = red_64();
  m.path = junk;
  auto s = make(scan_config(m));
  s->session.wait_finished();
  std::filesystem::remove(junk);
  Image image(64, 64);
  auto r = dispatch_frame_inference(*s, image.view());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::ORT);
  EXPECT_FALSE(s->last_sections.has_value());
}

TEST_F(SectionerTest, ConfigurationsWhileATaskRunsWaitAndOnlyTheNewestIsApplied) {
  gated.hold();
  auto s = make(scan_config(red_64()));
  config::ScanConfig first = scan_config(red_64());
  first.object_filtering.score_threshold = 0.3f;
  update_inference_sectioner_with_config(*s, first, {k::kScoreThreshold});
  config::ScanConfig second = scan_config(red_64());
  second.object_filtering.score_threshold = 0.7f;
  second.object_filtering.iou_threshold = 0.6f;
  update_inference_sectioner_with_config(*s, second, {k::kIouThreshold});
  ASSERT_TRUE(s->pending_update.has_value());
  EXPECT_EQ(s->pending_update->second, (ScanConfigChangeSet{k::kIouThreshold}));

  gated.open();
  s->session.wait_finished();
  Image image(64, 64);
  ASSERT_TRUE(dispatch_frame_inference(*s, image.view()).has_value());
  EXPECT_FALSE(s->pending_update.has_value());
  EXPECT_TRUE(s->session.is_running());
  s->session.wait_finished();
  ASSERT_TRUE(dispatch_frame_inference(*s, image.view()).has_value());
  const CpuMemoryInferenceSession* session = s->session.value()->loaded();
  ASSERT_NE(session, nullptr);
  EXPECT_FLOAT_EQ(session->score_threshold, 0.7f);
  EXPECT_FLOAT_EQ(session->iou_threshold, 0.6f);
}

TEST_F(SectionerTest, TheTrackerIsRebuiltOnlyForSectioningAndOverlapMergeChanges) {
  config::ScanConfig c = scan_config(red_64());
  auto s = make(c);
  s->session.wait_finished();
  Image image(64, 64);
  image.red_square(10, 10, 8);
  ASSERT_EQ(scan(*s, image).value_or(std::vector<Detection>{}).size(), 1u);
  ASSERT_EQ(s->tracker.id_counter(), 1u);

  c.object_tracking.low_score_threshold = 0.5f;
  update_inference_sectioner_with_config(*s, c, {k::kLowScoreThreshold, k::kScoreThreshold});
  EXPECT_EQ(s->tracker.id_counter(), 1u);
  EXPECT_FLOAT_EQ(s->tracker.params().track_threshold, 0.25f);

  clock.advance(std::chrono::seconds(3));
  c.sectioning.overlap = 0.1f;
  update_inference_sectioner_with_config(*s, c, {k::kSectioningOverlap});
  EXPECT_EQ(s->tracker.id_counter(), 0u);
  EXPECT_FLOAT_EQ(s->tracker.params().track_threshold, 0.5f);
  EXPECT_EQ(s->tracker_time_origin, clock.now());
  EXPECT_FLOAT_EQ(s->overlap, 0.1f);

  // The second change waited for the first one's session task; the next frame starts it.
  s->session.wait_finished();
  ASSERT_TRUE(scan(*s, image).has_value());
  s->session.wait_finished();
  ASSERT_EQ(scan(*s, image).value_or(std::vector<Detection>{}).size(), 1u);
  c.object_filtering.iou_threshold_in_sections_overlap = 0.9f;
  update_inference_sectioner_with_config(*s, c, {k::kIouThresholdInSectionsOverlap});
  EXPECT_EQ(s->tracker.id_counter(), 0u);
}

TEST(SessionTasks, TheBatchCountTaskBuildsFromItsCopiesAndLogsInItsSpan) {
  core::log::ScopedCapture capture;
  config::MlModel no_path = red_64();
  no_path.path.reset();
  BatchCountRebuilt r = update_inference_session_with_batch_count({}, BatchCountRebuild{4, 7, 3, no_path, 1, 1});
  EXPECT_EQ(r.batch_count, 4u);
  EXPECT_EQ(r.session_generation, 7u);
  ASSERT_FALSE(r.parts.has_value());
  EXPECT_EQ(r.parts.error().kind(), Error::Kind::MlModelLoad);
  EXPECT_EQ(capture.messages().front(), "Updating inference session with `4` batch count");
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  ASSERT_FALSE(events[0].spans.empty());
  EXPECT_EQ(events[0].spans.back().name, "update_inference_session_with_batch_count");

  r = update_inference_session_with_batch_count({}, BatchCountRebuild{3, 1, 0, red_64(), 1, 1});
  ASSERT_TRUE(r.parts.has_value()) << r.parts.error().display_text();
  EXPECT_EQ(r.parts->input_data.size(), std::size_t{3} * 3 * 64 * 64);
}

// Instances share one notice: a provider not available here is said once, whichever instance builds its
// session for it, whether at the start or on a change.
TEST_F(SectionerTest, AnUnavailableProviderIsSaidOnceAmongTheSectionersSharingTheNotice) {
  core::log::ScopedCapture capture(core::log::Level::Info);
  context.provider_notice = std::make_shared<ExecutionProviderNotice>();
  config::ScanConfig c = scan_config(red_64());
  c.performance.execution_provider = config::ExecutionProvider::CUDA;
  const Image image(128, 96);
  // A scan takes in the session a finished task built, so that a change starts its own task at once.
  const auto settle = [&](InferenceSectioner& s) {
    s.session.wait_finished();
    ASSERT_TRUE(scan(s, image));
    EXPECT_TRUE(s.session.has_value());
  };
  auto first = make(c);
  auto second = make(c);
  settle(*first);
  settle(*second);
  c.performance.execution_provider = config::ExecutionProvider::TensorRTRTX;
  update_inference_sectioner_with_config(*second, c, {k::kExecutionProvider});
  settle(*second);
  update_inference_sectioner_with_config(*first, c, {k::kExecutionProvider});
  settle(*first);

  std::vector<std::string> said;
  for (const auto& message : capture.messages())
    if (message.find("execution provider selected") != std::string::npos) said.push_back(message.substr(0, 12));
  EXPECT_EQ(said, (std::vector<std::string>{"CUDA executi", "TensorRT RTX"}));
}

TEST(ScanConfigChanges, OneKeyPerFieldSent) {
  config::PartialScanConfig p;
  EXPECT_TRUE(scan_config_changes(p).empty());
  p.object_tracking.emplace();  // present but empty: no key
  EXPECT_TRUE(scan_config_changes(p).empty());
  p.mode = config::ScanMode::Sync;
  p.sectioning.emplace().overlap = 0.1f;
  p.object_filtering.emplace().iou_threshold_in_sections_overlap = 0.5f;
  p.performance.emplace().execution_provider = config::ExecutionProvider::CUDA;
  const ScanConfigChangeSet set = scan_config_changes(p);
  EXPECT_EQ(set, (ScanConfigChangeSet{k::kMode, k::kSectioningOverlap, k::kIouThresholdInSectionsOverlap,
                                      k::kExecutionProvider}));
  EXPECT_FALSE(set.contains(k::kSectioningMode));
  EXPECT_FALSE(set.contains(k::kIouThreshold));
  EXPECT_TRUE(set.intersects({k::kSectioningRows, k::kIouThresholdInSectionsOverlap}));
  EXPECT_FALSE(set.intersects({k::kSectioningRows, k::kTrackingIouThreshold}));
}

}  // namespace
}  // namespace tessaly::inference
