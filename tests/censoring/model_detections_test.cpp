// A real model run painted over: two red squares found by the generated red model through the sync
// scheduler, its detections converted as the display process converts them, covered by the default bar.

#include <cstring>

#include <gtest/gtest.h>

#include "../inference/test_support.hpp"
#include "censoring/paint_censors.hpp"
#include "core/clock.hpp"
#include "frame_fixture.hpp"
#include "inference/scheduler.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;
using namespace inference::testing_support;

TEST(ModelDetectionsTest, TwoRedSquaresFoundByTheModelAreCoveredWhole) {
  // Two fixed sections, one square in each: the model boxes all the red of a section.
  config::ScanConfig scan = scan_config(red_640());
  scan.sectioning = {config::SectioningMode::Fixed, 2, 1, 0.25f};
  GatedRuntime gated;
  core::ManualClock clock;
  inference::InferenceScheduler scheduler =
      inference::new_inference_scheduler(config::ScanMode::Sync, scan, {&gated.runtime(), &clock});
  auto& sectioner = *std::get<inference::SyncInferenceScheduler>(scheduler.scheduler).sectioner;
  sectioner.session.wait_finished();
  Image captured(1280, 720);
  captured.red_square(100, 200, 120);
  captured.red_square(1000, 300, 150);

  RecordingTimer timer;
  inference::InferenceOutputs outputs;
  // The first scans may rebuild the session for the batch of two; each is waited for.
  for (int scan_no = 0; scan_no < 4 && outputs.detections.size() != 2; ++scan_no) {
    auto r = inference::run_inference_worker(scheduler, captured.view(), timer, outputs);
    ASSERT_TRUE(r.has_value()) << r.error().display_text();
    sectioner.session.wait_finished();
    clock.advance(std::chrono::seconds(1));
  }
  inference::stop_inference_scheduler(std::move(scheduler));
  ASSERT_EQ(outputs.detections.size(), 2u);

  FrameDetections detections;
  for (const inference::Detection& d : outputs.detections) {
    push_frame_detection(detections, d.rect.x, d.rect.y, d.rect.width, d.rect.height, config::enum_code(d.content_kind),
                         d.score, d.track_id, captured.width, captured.height);
  }

  // The default configuration with the bar's area grown to 1.1: the boxes are within 1.5 pixels.
  json bar = kind_config("defaultBarCensorConfig", {{"area", {{"size", 1.1}}}});
  json selections = default_censor_json().at("censorSelections");
  selections[0]["barCensorConfig"] = bar;
  CensoringContext context = make_context(censor_config({{"censorSelections", selections}}));

  std::vector<canvas::Pixel> pixels(std::size_t{captured.width} * captured.height);
  std::memcpy(pixels.data(), captured.pixels.data(), captured.pixels.size());
  auto surface = canvas::Surface::wrap(pixels.data(), 1280, 720, 1280);
  ASSERT_TRUE(surface.has_value());
  auto done = paint_censors(context, *surface, std::move(detections), std::nullopt, FrameAlpha::Opaque);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  write_artifact(surface->snapshot(), "model_red_squares");

  int red = 0, black = 0;
  for (const canvas::Pixel p : pixels) {
    const Rgba c = canvas::test::rgba(p);
    red += c.r - c.g - c.b > 127 ? 1 : 0;
    black += c == Rgba{0, 0, 0, 255} ? 1 : 0;
  }
  EXPECT_EQ(red, 0);
  EXPECT_GE(black, 120 * 120 + 150 * 150);
}

}  // namespace
}  // namespace tessaly::censoring
