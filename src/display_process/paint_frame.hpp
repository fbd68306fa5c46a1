#pragma once

// One frame's painting: the detections and the overlay texts made into what the renderer takes, the
// surface opened for drawing, and a screenshot pair when one was asked for.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "censoring/debug_overlay.hpp"
#include "censoring/frame_detections.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "display_process/counters.hpp"
#include "display_process/paint_provider.hpp"
#include "display_process/surface.hpp"
#include "inference/sectioner.hpp"

namespace tessaly::display_process {

// The figures the overlay texts show: the statistics and usage as they stood after the previous frame.
struct OverlayFigures {
  double fps = 0, fps_1pct_low = 0;
  double latency_ms = 0, latency_1pct_high_ms = 0;
  double capture_delta_ms = 0, capture_delta_1pct_high_ms = 0;
  double queue_age_ms = 0, queue_age_1pct_high_ms = 0;
  std::map<FramePhase, double> phase_means_ms, phase_1pct_highs_ms;
  double cpu_usage_percent = 0, gpu_3d_usage_percent = 0, gpu_cuda_usage_percent = 0;
  double ram_usage_mb = 0, vram_usage_mb = 0;
};

OverlayFigures overlay_figures(const PerformanceStatistics& statistics, const ResourceUsage& usage);

// "Wait:  1.0ms (25%) | Paint:  3.0ms (75%)": by phase id, each with its share of the sum.
std::string phase_list_text(const std::map<FramePhase, double>& ms);

std::vector<censoring::DebugEntry> overlay_text_lines(const PaintProvider& provider, const OverlayFigures& figures,
                                                      const std::optional<std::string>& status_text);

// Each box rounded out to whole pixels and clamped into the surface (left and top at most W − 1 and H − 1,
// right and bottom at least 1; a NaN coordinate ends at the near edge).
censoring::FrameDetections paint_detections(std::span<const inference::Detection> detections, std::uint32_t width,
                                            std::uint32_t height);

std::vector<canvas::Rect> section_rects(const std::optional<inference::SectionsOutput>& sections);

// The overlay record with the display process's sizes, the provider's switches and scale.
censoring::DebugOverlay overlay_request(const PaintProvider& provider, std::vector<censoring::DebugEntry> lines,
                                        std::vector<canvas::Rect> sections);

// The colour of a frame that shows a picture no scan has seen yet.
inline constexpr canvas::Color4f kFrameCoverColor = canvas::Color4f::black();

struct PaintInputs {
  const inference::InferenceOutputs& outputs;
  const OverlayFigures& figures;
  bool screenshot_requested = false;
  // The frame shows a picture that no scan has seen (the display just started, was resized or restored):
  // it is covered whole, under the overlay's texts, instead of censored with detections of another.
  bool covered = false;
};

// Whether the frame was painted. One that the censor settings cannot paint fails alone: the renderer names
// the selection in the log once per configuration, the frame is not presented (the overlay keeps its last
// picture) and the instance goes on with the next.
enum class FramePainted : std::uint8_t { Yes, No };

// Paints the censors (or the cover) and the overlay on the open surface; with a screenshot request, the surface before
// and after painting go to `save_screenshot`, whose failure is this call's (a frame not painted is not
// saved).
Result<FramePainted> paint_frame(PaintProvider& provider, FrameSurface& surface, const PaintInputs& inputs,
                                 const core::Clock& clock);

}  // namespace tessaly::display_process
