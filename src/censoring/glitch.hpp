#pragma once

// The glitch censor: chromatic bands (shifted rows and columns blended back by one colour channel) or
// scattered gradient panels, per simple area. Bands and panel rectangles are worked out as lists before
// anything is drawn. Drawn in Regular mode only.

#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/paint.hpp"
#include "censoring/detection.hpp"
#include "censoring/painter_warnings.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

// Uniform in [low, high): low + (high − low) × (f − 1), f in [1, 2) from the top 23 bits of one random
// 32-bit value. One value is always drawn; a range that is empty after f32 rounding, or not finite, gives
// `low`.
float random_in_range(core::Rng& rng, float low, float high);

struct GlitchBand {
  float offset = 0;
  float thickness = 0;
  friend bool operator==(const GlitchBand&, const GlitchBand&) = default;
};

// Bands that together cover `total`: thicknesses in [tmin, max(tmin + 1, tmax)), each offset the previous
// one moved by a step of at least `smin` either way, turned back when it would leave [−reach, reach] and
// clamped into it when turning back cannot keep it there (reach < smin + 1). Non-finite input: no bands.
std::vector<GlitchBand> glitch_band_offsets(core::Rng& rng, float total, float tmin, float tmax, float smin,
                                            float reach);

// One area's chromatic record.
struct ChromaticArea {
  canvas::Rect rect;
  std::vector<GlitchBand> rows;     // shifted sideways, green channel
  std::vector<GlitchBand> columns;  // shifted vertically, red channel
  bool harsh = false;
};

// Draws the rows' and columns' random values for every area, in order; an area whose size or reach is not
// finite is left out.
std::vector<ChromaticArea> chromatic_areas(const config::GlitchCensorEffectConfig& config,
                                           const std::vector<DetectionGroup>& areas, core::Rng& rng);

// Where each area is glitched within `frame`, in order. Areas heaped over one another (an area size that
// grows each over most of the frame) would each glitch it again: once the areas drawn cover a frame's worth,
// each next one is drawn only within the bounds of its part that those before it have not covered (the
// coverage counted in cells of a coarse grid), and left out when there is none. Every pixel of an area is
// still glitched by it or by one before it.
struct ChromaticWindow {
  std::size_t area = 0;              // index into the records
  std::optional<canvas::Rect> clip;  // none: drawn whole
  friend bool operator==(const ChromaticWindow&, const ChromaticWindow&) = default;
};
std::vector<ChromaticWindow> chromatic_windows(const std::vector<ChromaticArea>& records, const canvas::Rect& frame);

struct GlitchPanel {
  canvas::Rect rect;
  bool split_half = false;  // one half of a split panel
  friend bool operator==(const GlitchPanel&, const GlitchPanel&) = default;
};

// The most panels one area draws; more would hold the paint thread for hours.
inline constexpr std::uint32_t kMaxGlitchPanels = 10'000;
// And the panels of a selection stop once they have covered this many times the frame's area (each counted
// by its part within the frame): panels far larger than their areas each cost a whole frame. The editors'
// ranges draw at most 22 panels an area.
inline constexpr double kMaxGlitchPanelFrames = 64;

// The panels of one area, in drawing order (a split panel's left or top half first). `size` is the simple
// area's size factor. An area whose size, scatter or scale range is not finite gets none.
std::vector<GlitchPanel> glitch_panels(const config::GlitchCensorEffectConfig& config, const canvas::Rect& area,
                                       bool marked, float size, core::Rng& rng);

// One panel: a radial gradient of the stops from its top-left corner, with highlights on its top and left
// edges when `border`. Errors: "While creating fill gradient", "While creating edge gradient top",
// "While creating edge gradient left".
Result<void, GeneralError> paint_glitch_panel(const canvas::Rect& panel, const config::GradientColor& stops,
                                              bool border, canvas::Canvas& canvas, canvas::Paint& paint);

// The whole glitch of a selection's simple areas. Inverse mode draws nothing. Panels beyond the bounds
// above are warned of once per setting in `warned` (every time without it).
Result<void, GeneralError> paint_glitch(const config::GlitchCensorEffectConfig& config, float size,
                                        const std::vector<DetectionGroup>& areas, config::CensorSelectionMode mode,
                                        canvas::Canvas& canvas, const canvas::Image& image, canvas::Paint& paint,
                                        core::Rng& rng, PainterWarnings* warned = nullptr);

}  // namespace tessaly::censoring
