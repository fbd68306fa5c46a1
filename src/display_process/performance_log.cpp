/*
 * Formats one set of overlay figures as text for the log: a short summary in aligned columns and a
 * longer line of key=value pairs that adds the phase timings and tracker counts. Both functions
 * just build and return a string; writing it and keeping the interval are left to the caller.
 */
#include "display_process/performance_log.hpp"

#include <fmt/format.h>

namespace tessaly::display_process {

// The widths are minimums: with width 5 and one decimal, 60 becomes " 60.0", while 12345.6 takes
// its full seven characters and pushes the rest of the line to the right.
std::string performance_summary_line(const OverlayFigures& f) {
  return fmt::format(
      "FPS: {:>5.1f} | FPS (1% Low): {:>5.1f} | Latency: {:>4.1f}ms | Latency (1% High): {:>4.1f}ms | CPU: {:>4.1f}% | "
      "GPU Render: {:>4.1f}% | GPU Compute: {:>4.1f}% | RAM: {:>6.1f} MB | VRAM: {:>6.1f} MB",
      f.fps, f.fps_1pct_low, f.latency_ms, f.latency_1pct_high_ms, f.cpu_usage_percent, f.gpu_3d_usage_percent,
      f.gpu_cuda_usage_percent, f.ram_usage_mb, f.vram_usage_mb);
}

std::string performance_detail_line(const OverlayFigures& f, const inference::InferenceOutputs& outputs) {
  std::string line = fmt::format(
      "Perf detail | fps={:.1f} fps_1pct_low={:.1f} latency_ms={:.2f} latency_1pct_high_ms={:.2f} "
      "capture_delta_ms={:.2f} capture_delta_1pct_high_ms={:.2f} queue_age_ms={:.2f} queue_age_1pct_high_ms={:.2f}",
      f.fps, f.fps_1pct_low, f.latency_ms, f.latency_1pct_high_ms, f.capture_delta_ms, f.capture_delta_1pct_high_ms,
      f.queue_age_ms, f.queue_age_1pct_high_ms);
  // Appends the mean and the 1% high of one phase to `line`; argument {0}, the phase's log name,
  // is used for both keys.
  auto phase = [&](FramePhase id) {
    auto value = [](const std::map<FramePhase, double>& m, FramePhase k) {
      const auto it = m.find(k);
      return it == m.end() ? 0.0 : it->second;
    };
    fmt::format_to(std::back_inserter(line), " {0}_ms={1:.2f} {0}_1pct_high_ms={2:.2f}",
                   frame_phase::kNames[id].log_stem, value(f.phase_means_ms, id), value(f.phase_1pct_highs_ms, id));
  };
  // The order of the line is fixed here: phases 0 to 9, then the tracker counts, then paint and
  // render.
  for (FramePhase id = 0; id <= 9; ++id) phase(id);
  fmt::format_to(std::back_inserter(line), " tracked_merged_count={} tracked_input_count={} tracked_output_count={}",
                 outputs.tracked_merged_count, outputs.tracked_input_count, outputs.tracked_output_count);
  phase(frame_phase::kPaint);
  phase(frame_phase::kRender);
  return line;
}

}  // namespace tessaly::display_process
