// A red square found by the generated model through the sync scheduler and painted over as the display
// process paints a frame, at every phase of the letterbox's scale (the square's corner moved by one pixel at
// a time through a whole model pixel, across and down): a monitor of 1920 × 1080 (three frame pixels a model
// pixel) and three window sizes, one of them odd. With the default bar, whose area is the detected box, not
// one pixel of the square is left red, nor a part of one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../inference/test_support.hpp"
#include "core/clock.hpp"
#include "display_process/paint_frame.hpp"
#include "inference/scheduler.hpp"
#include "state/default_state.hpp"

namespace tessaly::display_process {
namespace {

using namespace inference::testing_support;

// Pixels with more red than green and blue together by half the range: the square, whole or a share of
// it blended with what covers it.
int reddish(const FrameSurface& surface) {
  int count = 0;
  for (std::uint32_t y = 0; y < surface.height(); ++y) {
    const std::uint8_t* row = surface.bytes().data() + std::size_t{y} * surface.stride();
    for (std::uint32_t x = 0; x < surface.width(); ++x) {
      const std::uint8_t* p = row + std::size_t{x} * 4;
      count += int{p[2]} - p[1] - p[0] > 127 ? 1 : 0;
    }
  }
  return count;
}

// The default state with no debug overlay: nothing but the censors (or the cover) is painted.
config::PersistentState plain_state() {
  auto defaults = state::default_persistent_state();
  EXPECT_TRUE(defaults);
  config::PersistentState s = defaults ? state::persistent_state_from_defaults(*defaults) : config::PersistentState{};
  s.debug_config = {};
  return s;
}

TEST(CensoredPhases, ASquareIsCoveredWholeAtEveryPhaseOfTheScale) {
  auto provider = new_paint_provider(plain_state(), 1.0);
  ASSERT_TRUE(provider) << provider.error().display_text();
  struct Case {
    std::uint32_t width, height;
  };
  for (const Case c : {Case{1920, 1080}, Case{640, 480}, Case{721, 563}, Case{1000, 700}}) {
    GatedRuntime gated;
    core::ManualClock clock;
    inference::InferenceScheduler scheduler =
        inference::new_inference_scheduler(config::ScanMode::Sync, scan_config(red_640()), {&gated.runtime(), &clock});
    auto& sectioner = *std::get<inference::SyncInferenceScheduler>(scheduler.scheduler).sectioner;
    sectioner.session.wait_finished();
    const auto scale = std::max(static_cast<float>(c.width) / 640.0f, static_cast<float>(c.height) / 640.0f);
    const auto step = static_cast<std::uint32_t>(std::ceil(scale));
    for (std::uint32_t dy = 0; dy < step; ++dy) {
      for (std::uint32_t dx = 0; dx < step; ++dx) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", square moved by " << dx << "," << dy);
        Image captured(c.width, c.height);
        captured.red_square(301 + dx, 203 + dy, 100);
        RecordingTimer timer;
        inference::InferenceOutputs outputs;
        const std::uint64_t before = outputs.scans_published;
        for (int attempt = 0; attempt < 4 && outputs.scans_published == before; ++attempt) {
          auto r = inference::run_inference_worker(scheduler, captured.view(), timer, outputs);
          ASSERT_TRUE(r.has_value()) << r.error().display_text();
          sectioner.session.wait_finished();
          clock.advance(std::chrono::seconds(1));
        }
        ASSERT_EQ(outputs.detections.size(), 1u);

        auto surface = FrameSurface::create(c.width, c.height);
        ASSERT_TRUE(surface) << surface.error().display_text();
        surface->copy_from(captured.pixels.data(), c.width, c.height, std::size_t{c.width} * 4, 0, 0);
        ASSERT_EQ(reddish(*surface), 100 * 100);
        const OverlayFigures figures{};
        auto painted = paint_frame(*provider, *surface, {outputs, figures}, clock);
        ASSERT_TRUE(painted) << painted.error().display_text();
        ASSERT_EQ(*painted, FramePainted::Yes);
        EXPECT_EQ(reddish(*surface), 0);
      }
    }
    inference::stop_inference_scheduler(std::move(scheduler));
  }
}

// A frame that shows a picture no scan has seen is covered whole, whatever the detections (none here).
TEST(CensoredPhases, AnUnscannedPictureIsCoveredWhole) {
  auto provider = new_paint_provider(plain_state(), 1.0);
  ASSERT_TRUE(provider) << provider.error().display_text();
  Image captured(320, 200);
  captured.red_square(10, 10, 50);
  auto surface = FrameSurface::create(320, 200);
  ASSERT_TRUE(surface);
  surface->copy_from(captured.pixels.data(), 320, 200, 320 * 4, 0, 0);
  inference::InferenceOutputs outputs;  // no detection at all
  const OverlayFigures figures{};
  const core::ManualClock clock;
  auto painted = paint_frame(*provider, *surface, {outputs, figures, false, true}, clock);
  ASSERT_TRUE(painted);
  ASSERT_EQ(*painted, FramePainted::Yes);
  for (std::uint32_t y = 0; y < 200; ++y)
    for (std::uint32_t x = 0; x < 320; ++x) {
      const std::uint8_t* p = surface->bytes().data() + std::size_t{y} * surface->stride() + std::size_t{x} * 4;
      ASSERT_EQ(std::uint32_t{p[0]} | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24, 0xff000000u) << x << "," << y;
    }
}

}  // namespace
}  // namespace tessaly::display_process
