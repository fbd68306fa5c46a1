#pragma once

// Painting one frame: every censor selection of the configuration over the frame's detections, then
// the debug overlays. Random selections keep their pick from frame to frame until the configuration
// changes or a frame fails.
// Thread rule: the paint thread only, like the context it paints with.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "canvas/image.hpp"
#include "canvas/surface.hpp"
#include "censoring/censoring_context.hpp"
#include "censoring/debug_overlay.hpp"
#include "censoring/frame_detections.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

// The configuration a selection paints with, by concrete kind: the alternative's index is the kind's
// place in the list bar, pixel, blur, noise, triangle, box, glitch, sticker, sobel, splatter; then random,
// for a random selection whose weights cannot pick a kind, which is covered plainly. It points into the
// context's configuration or into a generated random pick, both of which outlive the frame.
using ResolvedCensorConfig =
    std::variant<const config::BarCensorConfig*, const config::PixelCensorConfig*, const config::BlurCensorConfig*,
                 const config::NoiseCensorConfig*, const config::TriangleCensorConfig*, const config::BoxCensorConfig*,
                 const config::GlitchCensorConfig*, const config::StickerCensorConfig*,
                 const config::SobelCensorConfig*, const config::SplatterCensorConfig*,
                 const config::RandomCensorConfig*>;

// One selection as this frame paints it.
struct ResolvedSelection {
  ResolvedCensorConfig config;
  std::vector<LabeledDetection> detections;  // those whose content kind the selection enables, in frame order
  // The selection's position in decimal, or "randomized_" and the position for a generated configuration.
  std::string key;
  bool is_joined_with_previous_selection = false;
  config::CensorSelectionMode mode = config::CensorSelectionMode::Regular;
};

// Whether the frame's pixels all have alpha 255. Captured frames do (the capture layer forces it), and
// drawing an opaque frame over itself changes nothing, so that draw is skipped.
enum class FrameAlpha : std::uint8_t { Opaque, Any };

// Draws a pick for every random selection that has none in `picks` (by selection key), from the
// selection's own random configuration or the default one; one whose weights are outside their range gets
// none. A selection without a weight above 0 gets no kind, as its settings ask, and says so in the log.
void resolve_random_picks(core::Rng& rng, const RendererCensorConfig& config,
                          std::unordered_map<std::string, RandomCensorPick>& picks);

// The selections that paint something this frame, in selection order: a Regular selection without a
// detection of its content kinds, or a random one without a kind, yields none; a random one whose weights
// are outside their range yields its random configuration.
std::vector<ResolvedSelection> resolve_selections(const RendererCensorConfig& config,
                                                  const std::vector<LabeledDetection>& detections,
                                                  const std::unordered_map<std::string, RandomCensorPick>& picks);

// Paints the resolved selections onto `surface`, which holds the frame; `snapshot` is the frame as
// captured. A selection joined with the previous one reads the frame as the previous one left it; the
// first of every group reads the snapshot. A selection that cannot be painted with its settings (a
// number outside its usable range, decided before painting: setting_ranges.hpp; or its painter failing)
// is covered plainly instead, opaque black over its detections, and named once a configuration in the
// log; the others are painted as ever.
Result<void, GeneralError> paint_censor_selection(const CensoringContext& context, core::Rng& rng,
                                                  PaintState& paint_state, const canvas::Image& snapshot,
                                                  canvas::Surface& surface, std::vector<ResolvedSelection> selections,
                                                  FrameAlpha alpha = FrameAlpha::Any);

// One frame. Errors: "Failed to paint censor" over the selection painter's, "Failed to paint debug
// entries" over the overlay's; a failed frame discards the random picks drawn for it. `derive` rebuilds
// outdated derives (replaceable so that rebuilds can be counted).
Result<void, GeneralError> paint_censors(CensoringContext& context, canvas::Surface& surface,
                                         FrameDetections detections, std::optional<DebugOverlay> overlay,
                                         FrameAlpha alpha = FrameAlpha::Any,
                                         const ConfigDerivesFn& derive = new_config_derives);

}  // namespace tessaly::censoring
