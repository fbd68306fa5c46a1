#pragma once

// Decorations around a censor's drawing: a drop shadow under the clip path, a border along its inside,
// the wall-of-text step and the caption step, with the errors each adds to the pipeline.

#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/font_registry.hpp"
#include "censoring/captions.hpp"
#include "censoring/detection.hpp"
#include "censoring/selection_state.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

// The caption candidates of one kind of a selection, measured once per configuration.
struct CaptionDerive {
  std::vector<CaptionGroup> caption_groups;
  float cap_height = 0;   // of "N" at the reference size
  float text_height = 0;  // of "Ng" at the reference size
};

// The shadow drawn before the effect: the clip path moved by the offsets, grown by the shadow size on
// every side and blurred by the shadow's blur plus the area's feathering (both pixels).
void paint_area_shadow(canvas::Canvas& canvas, canvas::Paint& paint, const canvas::Path& clip,
                       const config::CensorShadowConfig& shadow, float scale, float feather);

// The border drawn last: `width` pixels wide, wholly inside the clip path. Error: "Failed to simplify
// path for painting border".
Result<void, GeneralError> paint_area_border(canvas::Canvas& canvas, canvas::Paint& paint, const canvas::Path& clip,
                                             config::Color color, float width);

// The wall-of-text step: nothing without a configuration or with an empty word pool; inside `path`
// over `bounds`, or over the whole frame without a path. Error: "While painting wall of text" over
// the painter's.
Result<void, GeneralError> paint_wall_of_text_step(core::Rng& rng, const canvas::FontRegistry& fonts,
                                                   const std::optional<config::CensorWallOfTextConfig>& config,
                                                   SelectionState& state, canvas::Canvas& canvas,
                                                   const canvas::Image& image, const canvas::Path* path,
                                                   const canvas::Rect& bounds, float feather);

// The areas of a full-area kind as their captions are fitted to them: each less the margin its feathering
// (`feather` pixels) added, and no more than twice its detections' box either way, about its centre: larger
// letters hold the detections whole inside their strokes, which an automatic colour fills with the frame
// as it was.
std::vector<CaptionTarget> caption_targets(const std::vector<CensorArea>& areas, float feather);

// The caption step (Regular only): chooses a caption per area in the given order and draws each.
// Nothing without a configuration or a derive. Error: "While painting caption" over the painter's.
Result<void, GeneralError> paint_caption_step(core::Rng& rng, const canvas::FontRegistry& fonts,
                                              const std::optional<config::CensorCaptionConfig>& config,
                                              const CaptionDerive* derive, SelectionState& state,
                                              std::unordered_set<std::string>& used_texts,
                                              std::span<const CaptionTarget> areas, const canvas::Image& image,
                                              canvas::Canvas& canvas, canvas::Paint& paint);

}  // namespace tessaly::censoring
