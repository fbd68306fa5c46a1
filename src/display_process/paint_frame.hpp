#pragma once

// One frame's painting: the detections and the overlay texts made into what the renderer takes, the
// surface opened for drawing, and a screenshot pair when one was asked for.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canvas/geometry.hpp"
#include "censoring/frame_detections.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "display_process/frame_timing.hpp"
#include "display_process/paint_provider.hpp"
#include "display_process/surface.hpp"
#include "inference/sectioner.hpp"

namespace tessaly::display_process {

enum class OverlayAnchor : std::uint8_t { TopLeft, TopRight, Center, BottomLeft, BottomRight };

struct OverlayTextLine {
  std::string text;
  OverlayAnchor anchor = OverlayAnchor::TopLeft;
  friend bool operator==(const OverlayTextLine&, const OverlayTextLine&) = default;
};

// The overlay record the renderer draws over the censors, with the display process's values.
struct OverlayRequest {
  std::vector<OverlayTextLine> text_entries;
  std::vector<canvas::Rect> section_rects;
  float font_size = 14.4f;
  float outline_width = 3.0f;
  float text_margin = 9.5f;
  float logo_size = 80.0f;
  float logo_opacity = 0.6f;
  float logo_margin = 24.0f;
  float section_fill_opacity = 0.25f;
  float overlay_scale = 1.0f;
  bool show_logo = false;
  bool show_sections = false;
  std::uint8_t logo_corner = 1;  // top right
};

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

// "Wait:  1.0ms (25%) | Paint:  3.0ms (75%)": by phase id, each with its share of the sum.
std::string phase_list_text(const std::map<FramePhase, double>& ms);

std::vector<OverlayTextLine> overlay_text_lines(const PaintProvider& provider, const OverlayFigures& figures,
                                                const std::optional<std::string>& status_text);

// Each box clamped into the surface (left and top at most W − 1 and H − 1, right and bottom at least 1).
censoring::FrameDetections paint_detections(std::span<const inference::Detection> detections, std::uint32_t width,
                                            std::uint32_t height);

std::vector<canvas::Rect> section_rects(const std::optional<inference::SectionsOutput>& sections);

OverlayRequest overlay_request(const PaintProvider& provider, std::vector<OverlayTextLine> lines,
                               std::vector<canvas::Rect> sections);

struct PaintInputs {
  const inference::InferenceOutputs& outputs;
  const OverlayFigures& figures;
  bool screenshot_requested = false;
};

// Paints the frame on the open surface; with a screenshot request, the surface before and after painting
// go to `save_screenshot`, whose failure is this call's.
Result<void> paint_frame(PaintProvider& provider, FrameSurface& surface, const PaintInputs& inputs,
                         const core::Clock& clock);

}  // namespace tessaly::display_process
