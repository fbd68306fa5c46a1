/*
 * Turns one frame's inference outputs, overlay figures and provider switches into a painted
 * surface. Texts and section rectangles are gathered into one overlay request first; then the
 * surface is opened and either covered in black or censored from the detections. A painting
 * failure is reported as a frame not painted, while a failed screenshot save is returned as an
 * error. The helpers keep no state between frames.
 */
#include "display_process/paint_frame.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "censoring/paint_censors.hpp"
#include "config/enums.hpp"
#include "core/log.hpp"
#include "display_process/screenshots.hpp"

namespace tessaly::display_process {

constexpr std::string_view kPaintFrameLogTarget = "tessaly_lib::display_process::paint_frame";

// Two passes are needed because each share depends on the sum of all phases. An empty map gives an
// empty string, leaving only the caller's label on the overlay line.
std::string phase_list_text(const std::map<FramePhase, double>& ms) {
  double total = 0;
  for (const auto& [id, value] : ms) total += value;
  std::string text;
  for (const auto& [id, value] : ms) {
    if (!text.empty()) text += " | ";
    // When every phase is zero the sum is zero as well, and the shares are shown as 0 instead of
    // the NaN that 0/0 would give.
    const double share = total > 0 ? value / total * 100.0 : 0.0;
    // The id indexes the name table directly, so one past its end prints as "?" rather than
    // reading out of bounds.
    const std::string_view name = id < frame_phase::kNames.size() ? frame_phase::kNames[id].overlay : "?";
    fmt::format_to(std::back_inserter(text), "{}: {:>2.1f}ms ({:>2.0f}%)", name, value, share);
  }
  return text;
}

OverlayFigures overlay_figures(const PerformanceStatistics& s, const ResourceUsage& u) {
  OverlayFigures f;
  f.fps = s.fps;
  f.fps_1pct_low = s.fps_1pct_low;
  f.latency_ms = s.latency_ms;
  f.latency_1pct_high_ms = s.latency_1pct_high_ms;
  f.capture_delta_ms = s.capture_delta_ms;
  f.capture_delta_1pct_high_ms = s.capture_delta_1pct_high_ms;
  f.queue_age_ms = s.queue_age_ms;
  f.queue_age_1pct_high_ms = s.queue_age_1pct_high_ms;
  // Both maps in f start empty, so the insertion amounts to a copy sorted by phase id, the order
  // in which phase_list_text prints them.
  f.phase_means_ms.insert(s.phase_means_ms.begin(), s.phase_means_ms.end());
  f.phase_1pct_highs_ms.insert(s.phase_1pct_highs_ms.begin(), s.phase_1pct_highs_ms.end());
  f.cpu_usage_percent = u.cpu_usage_percent;
  f.gpu_3d_usage_percent = u.gpu_3d_usage_percent;
  f.gpu_cuda_usage_percent = u.gpu_cuda_usage_percent;
  f.ram_usage_mb = u.ram_usage_mb;
  f.vram_usage_mb = u.vram_usage_mb;
  return f;
}

// Each provider switch adds its own group of lines under its own anchor, in the order they are
// pushed. With all switches off and no status text the result is empty.
std::vector<censoring::DebugEntry> overlay_text_lines(const PaintProvider& provider, const OverlayFigures& f,
                                                      const std::optional<std::string>& status_text) {
  using A = censoring::DebugEntryAnchor;
  std::vector<censoring::DebugEntry> lines;
  // An unbound Exit has no key to name: no hint rather than "Unknown to exit".
  if (provider.exit_keybind_overlay && !provider.exit_hint.empty())
    lines.push_back({provider.exit_hint + " to exit", A::BottomRight});
  if (provider.performance_overlay) {
    auto add = [&lines](std::string text) { lines.push_back({std::move(text), A::TopLeft}); };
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
    auto add = [&lines](std::string text) { lines.push_back({std::move(text), A::BottomLeft}); };
    add(fmt::format("VRAM: {:.1f} MB", f.vram_usage_mb));
    add(fmt::format("RAM: {:.1f} MB", f.ram_usage_mb));
    add(fmt::format("GPU Compute: {:.1f}%", f.gpu_cuda_usage_percent));
    add(fmt::format("GPU Render: {:.1f}%", f.gpu_3d_usage_percent));
    add(fmt::format("CPU: {:.1f}%", f.cpu_usage_percent));
  }
  // The status text depends on no overlay switch: whenever inference supplies one, it is added.
  if (status_text) lines.push_back({*status_text, A::Center});
  return lines;
}

censoring::FrameDetections paint_detections(std::span<const inference::Detection> detections, std::uint32_t width,
                                            std::uint32_t height) {
  censoring::FrameDetections out;
  for (const auto& d : detections) {
    // Out to whole pixels: a pixel the box reaches into is the box's, never left half painted.
    const auto& r = d.rect;
    const float left = std::floor(r.x), top = std::floor(r.y);
    // The far edge is rounded from the sum, not from the width alone. With x 10.6 and width 5, the
    // box runs from 10 to ceil(15.6) = 16 and is 6 wide; keeping the width of 5 would stop at 15
    // and miss the last partly covered column.
    const float right = std::ceil(r.x + r.width), bottom = std::ceil(r.y + r.height);
    // Rounding can push an edge outside the picture, so the surface size goes along for the
    // clamping.
    censoring::push_frame_detection(out, left, top, right - left, bottom - top, config::enum_code(d.content_kind),
                                    d.score, d.track_id, width, height);
  }
  return out;
}

// No sections output and an output with an empty list both give an empty vector, so callers need
// no separate case.
std::vector<canvas::Rect> section_rects(const std::optional<inference::SectionsOutput>& sections) {
  std::vector<canvas::Rect> rects;
  if (!sections) return rects;
  for (const auto& s : sections->sections) {
    const auto x = static_cast<float>(s.x);
    const auto y = static_cast<float>(s.y);
    // Sections come as position and size but the rectangle takes edges: x 640 with width 640 gives
    // left 640 and right 1280.
    rects.push_back(canvas::Rect::from_ltrb(x, y, x + static_cast<float>(s.width), y + static_cast<float>(s.height)));
  }
  return rects;
}

censoring::DebugOverlay overlay_request(const PaintProvider& provider, std::vector<censoring::DebugEntry> lines,
                                        std::vector<canvas::Rect> sections) {
  censoring::DebugOverlay overlay;
  overlay.entries = std::move(lines);
  // Sections are handed over even when their overlay is off, with show_sections carrying the
  // switch. The text lines, in contrast, were already filtered by their switches when they were
  // built.
  overlay.sections = std::move(sections);
  overlay.font_size = 14.4f;
  overlay.stroke_width = 3.0f;
  overlay.margin = 9.5f;
  overlay.logo_size = 80.0f;
  overlay.logo_opacity = 0.6f;
  overlay.logo_margin = 24.0f;
  overlay.section_opacity = 0.25f;
  // The sizes above are left unmultiplied; the scale factor travels beside them as its own value.
  overlay.scale = static_cast<float>(provider.scale_factor);
  overlay.show_logo = provider.logo_overlay;
  overlay.show_sections = provider.scan_sections_overlay;
  overlay.logo_corner = censoring::LogoCorner::TopRight;
  return overlay;
}

namespace {

// The whole frame covered (opaque black), with the overlay's texts on top: no censor is worked out from
// detections of another picture.
Result<void, GeneralError> paint_cover(PaintProvider& provider, canvas::Surface& surface,
                                       const censoring::DebugOverlay& overlay) {
  // The clear has to come before the texts, which share this canvas and would be wiped by it.
  surface.canvas().clear(kFrameCoverColor);
  const auto& context = provider.censoring_context;
  return censoring::paint_debug_entries(overlay, surface.canvas(), context.font_registry, context.logo_image);
}

}  // namespace

Result<FramePainted> paint_frame(PaintProvider& provider, FrameSurface& surface, const PaintInputs& inputs,
                                 const core::Clock& clock) {
  auto overlay = overlay_request(provider, overlay_text_lines(provider, inputs.figures, inputs.outputs.status_text),
                                 section_rects(inputs.outputs.sections));
  OpenSurfaceCanvasInterface open(surface);
  std::optional<canvas::Image> captured;
  // This snapshot must precede any painting, because the censors or the cover are drawn over the
  // same surface and the captured picture is gone from it afterwards.
  if (inputs.screenshot_requested) captured.emplace(open.canvas_surface().snapshot());
  Result<void, GeneralError> painted;
  // A covered frame leaves its detections unread, since they belong to another picture.
  if (inputs.covered) {
    painted = paint_cover(provider, open.canvas_surface(), overlay);
  } else {
    auto detections = paint_detections(inputs.outputs.detections, surface.width(), surface.height());
    // Captured frames are opaque (the capture forces alpha 255).
    painted = censoring::paint_censors(provider.censoring_context, open.canvas_surface(), std::move(detections),
                                       std::move(overlay), censoring::FrameAlpha::Opaque);
  }
  // This is a successful return holding No, not an error, so the caller can tell a frame to skip
  // from a failure. Leaving here also keeps an unfinished frame out of the screenshots.
  if (!painted) {
    TESSALY_DEBUG_TO(kPaintFrameLogTarget, "Frame not painted: {}", Error::custom(std::move(painted).error()));
    return FramePainted::No;
  }
  if (inputs.screenshot_requested) {
    const canvas::Image rendered = open.canvas_surface().snapshot();
    // The same request flag filled captured earlier, so the dereference always finds a value. If
    // saving fails, the call returns that error even though the surface already holds the finished
    // frame.
    TESSALY_TRY(save_screenshot(*captured, rendered, clock));
  }
  return FramePainted::Yes;
}

}  // namespace tessaly::display_process
