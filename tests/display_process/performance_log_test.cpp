/*
 * Pins the exact text of the two performance log lines, a padded summary and a detail line of
 * key=value pairs, both formatted from the same overlay figures.
 */
#include "display_process/performance_log.hpp"

#include <gtest/gtest.h>

namespace tessaly::display_process {
namespace {

TEST(PerformanceLines, SummaryWidthsAndDetailOrder) {
  OverlayFigures f;
  f.fps = 59.94;
  f.fps_1pct_low = 120.0;
  f.latency_ms = 5.25;
  f.latency_1pct_high_ms = 123.45;
  f.cpu_usage_percent = 7;
  f.ram_usage_mb = 1234.5;
  f.vram_usage_mb = 123456.7;
  // Short numbers are padded on the left, while long ones such as 123456.7 simply take more room.
  // The latency of 5.25 is an exact tie and rounds to the even digit, 5.2.
  EXPECT_EQ(performance_summary_line(f),
            "FPS:  59.9 | FPS (1% Low): 120.0 | Latency:  5.2ms | Latency (1% High): 123.5ms | CPU:  7.0% | "
            "GPU Render:  0.0% | GPU Compute:  0.0% | RAM: 1234.5 MB | VRAM: 123456.7 MB");

  // Only two phases have a mean and one has a high. The others must still appear, as 0.00, so that
  // the detail line keeps its keys.
  f.phase_means_ms = {{frame_phase::kWait, 1.0}, {frame_phase::kPaint, 2.5}};
  f.phase_1pct_highs_ms = {{frame_phase::kWait, 3.0}};
  inference::InferenceOutputs outputs;
  outputs.tracked_merged_count = 1;
  outputs.tracked_input_count = 2;
  outputs.tracked_output_count = 3;
  const std::string line = performance_detail_line(f, outputs);
  EXPECT_TRUE(line.starts_with("Perf detail | fps=59.9 fps_1pct_low=120.0 latency_ms=5.25 ")) << line;
  EXPECT_NE(line.find(" wait_ms=1.00 wait_1pct_high_ms=3.00 msg_ms=0.00 msg_1pct_high_ms=0.00 copy_ms=0.00"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("infer_post_ms=0.00 infer_post_1pct_high_ms=0.00 tracked_merged_count=1 tracked_input_count=2 "
                      "tracked_output_count=3 paint_ms=2.50 paint_1pct_high_ms=0.00 render_ms=0.00 "
                      "render_1pct_high_ms=0.00"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("render_1pct_high_ms=0.00"));
}

}  // namespace
}  // namespace tessaly::display_process
