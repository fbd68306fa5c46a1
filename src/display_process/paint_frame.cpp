#include "display_process/paint_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "display_process/screenshots.hpp"

namespace tessaly::display_process {

std::string phase_list_text(const std::map<FramePhase, double>& ms) {
  double total = 0;
  for (const auto& [id, value] : ms) total += value;
  std::string text;
  for (const auto& [id, value] : ms) {
    if (!text.empty()) text += " | ";
    const double share = total > 0 ? value / total * 100.0 : 0.0;
    const std::string_view name = id < kPhaseOverlayNames.size() ? kPhaseOverlayNames[id] : "?";
    fmt::format_to(std::back_inserter(text), "{}: {:>2.1f}ms ({:>2.0f}%)", name, value, share);
  }
  return text;
}

std::vector<OverlayTextLine> overlay_text_lines(const PaintProvider& provider, const OverlayFigures& f,
                                                const std::optional<std::string>& status_text) {
  std::vector<OverlayTextLine> lines;
  if (provider.exit_keybind_overlay) lines.push_back({provider.exit_hint + " to exit", OverlayAnchor::BottomRight});
  if (provider.performance_overlay) {
    auto add = [&lines](std::string text) { lines.push_back({std::move(text), OverlayAnchor::TopLeft}); };
    add(fmt::format("FPS: {:.1f}", f.fps));
    add(fmt::format("FPS (1% Low): {:.1f}", f.fps_1pct_low));
    add(fmt::format("Latency: {:.1f}ms", f.latency_ms));
    add(fmt::format("Latency (1% High): {:.1f}ms", f.latency_1pct_high_ms));
    add(fmt::format("Capture Delta: {:.1f}ms | Queue Age: {:.1f}ms", f.capture_delta_ms, f.queue_age_ms));
    add(fmt::format("Capture Delta (1% High): {:.1f}ms | Queue Age (1% High): {:.1f}ms", f.capture_delta_1pct_high_ms,
                    f.queue_age_1pct_high_ms));
    add("Sections: " + phase_list_text(f.phase_means_ms));
    add("Sections (1% High): " + phase_list_text(f.phase_1pct_highs_ms));
  }
  if (provider.resource_usage_overlay) {
    auto add = [&lines](std::string text) { lines.push_back({std::move(text), OverlayAnchor::BottomLeft}); };
    add(fmt::format("VRAM: {:.1f} MB", f.vram_usage_mb));
    add(fmt::format("RAM: {:.1f} MB", f.ram_usage_mb));
    add(fmt::format("GPU CUDA: {:.1f}%", f.gpu_cuda_usage_percent));
    add(fmt::format("GPU 3D: {:.1f}%", f.gpu_3d_usage_percent));
    add(fmt::format("CPU: {:.1f}%", f.cpu_usage_percent));
  }
  if (status_text) lines.push_back({*status_text, OverlayAnchor::Center});
  return lines;
}

censoring::FrameDetections paint_detections(std::span<const inference::Detection> detections, std::uint32_t width,
                                            std::uint32_t height) {
  censoring::FrameDetections out;
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  // W − 1 on the unsigned integers, then converted.
  const auto max_left = static_cast<float>(width - 1);
  const auto max_top = static_cast<float>(height - 1);
  for (const auto& d : detections) {
    const auto& r = d.rect;
    out.boxes.push_back(canvas::Rect::from_ltrb(
        std::min(std::max(r.x, 0.0f), max_left), std::min(std::max(r.y, 0.0f), max_top),
        std::min(std::max(r.x + r.width, 1.0f), w), std::min(std::max(r.y + r.height, 1.0f), h)));
    out.content_kinds.push_back(static_cast<std::uint32_t>(d.content_kind));
    out.scores.push_back(d.score);
    out.track_ids.push_back(d.track_id ? static_cast<std::uint32_t>(*d.track_id) : 0u);
  }
  return out;
}

std::vector<canvas::Rect> section_rects(const std::optional<inference::SectionsOutput>& sections) {
  std::vector<canvas::Rect> rects;
  if (!sections) return rects;
  for (const auto& s : sections->sections) {
    const auto x = static_cast<float>(s.x);
    const auto y = static_cast<float>(s.y);
    rects.push_back(canvas::Rect::from_ltrb(x, y, x + static_cast<float>(s.width), y + static_cast<float>(s.height)));
  }
  return rects;
}

OverlayRequest overlay_request(const PaintProvider& provider, std::vector<OverlayTextLine> lines,
                               std::vector<canvas::Rect> sections) {
  OverlayRequest request;
  request.text_entries = std::move(lines);
  request.section_rects = std::move(sections);
  request.overlay_scale = static_cast<float>(provider.scale_factor);
  request.show_logo = provider.logo_overlay;
  request.show_sections = provider.scan_sections_overlay;
  return request;
}

Result<void> paint_frame(PaintProvider& provider, FrameSurface& surface, const PaintInputs& inputs,
                         const core::Clock& clock) {
  const auto detections = paint_detections(inputs.outputs.detections, surface.width(), surface.height());
  const auto overlay =
      overlay_request(provider, overlay_text_lines(provider, inputs.figures, inputs.outputs.status_text),
                      section_rects(inputs.outputs.sections));
  OpenSurfaceCanvasInterface open(surface);
  std::optional<canvas::Image> captured;
  if (inputs.screenshot_requested) captured.emplace(open.canvas_surface().snapshot());
  // The censors and the debug overlay are painted here by the renderer's per-frame call once it is
  // available; until then the frame goes out as captured.
  (void)detections;
  (void)overlay;
  if (inputs.screenshot_requested) {
    const canvas::Image rendered = open.canvas_surface().snapshot();
    TESSALY_TRY(save_screenshot(*captured, rendered, clock));
  }
  return {};
}

}  // namespace tessaly::display_process
