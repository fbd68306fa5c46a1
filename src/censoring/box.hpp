#pragma once

// The box censor: marks each area with an outline, a tag naming the detected classes above it and a
// tag with the mean score in its lower left corner, like an object detector's debug view.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/font_registry.hpp"
#include "censoring/detection.hpp"
#include "censoring/selection_state.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

// The outline stroke width: max(2 × ceil(round(strokeSize × scale) × 0.5), 2), even and at least 2.
float box_stroke_width(float stroke_size, float scale);

// The class tag's text: one name per distinct class of the members (plural when two or more members
// share it), ordered by the label's group, then `exposed`, then class index, joined with " & ". A
// class index without a label is written as its number.
std::string box_label_text(std::span<const ContentKindLabel> labels, const std::vector<Detection>& members);

// The score tag's text: the members' mean score with two decimals ("0.60").
std::string box_score_text(const std::vector<Detection>& members);

// Draws one group's outline and, as configured, its class tag and score tag. `paint` is reset first.
void draw_box_censor(std::span<const ContentKindLabel> labels, const canvas::FontRegistry& fonts,
                     canvas::Canvas& canvas, canvas::Paint& paint, float stroke_width, float surface_width,
                     float surface_height, const DetectionGroup& group, const config::BoxCensorEffectConfig& effect);

// What the box pipeline hands over for the steps drawn between the fill and the outlines.
struct BoxDecorations {
  // Draws the wall of text: inside `path` over `bounds` (Regular), or over the whole frame without a
  // path (Inverse). May be empty.
  std::function<Result<void, GeneralError>(const canvas::Path* path, const canvas::Rect& bounds)> wall_of_text;
  // Regular only, both or neither: chooses the captions with the areas in top-edge order (positions
  // into the list), then draws the caption of the area at a list position after its outline.
  std::function<void(const std::vector<std::size_t>& top_edge_order)> pick_captions;
  std::function<Result<void, GeneralError>(std::size_t index)> paint_caption;
};

// The box censor of one selection over `image` (the frame as the selection reads it). Regular fills
// the grown areas with `color` (a translucent colour over the frame itself) and outlines them in list
// order; Inverse fills everything outside them and outlines them in top-edge order. Fails with "Failed
// to create image shader" or the decorations' errors.
Result<void, GeneralError> paint_box_censor(std::span<const ContentKindLabel> labels, const canvas::FontRegistry& fonts,
                                            canvas::Canvas& canvas, const canvas::Image& image,
                                            const std::vector<DetectionGroup>& areas, bool inverse,
                                            const config::BoxCensorEffectConfig& effect,
                                            const BoxDecorations& decorations = {});

}  // namespace tessaly::censoring
