#pragma once

// Censor area outlines: a selection's detections become its censor areas (scaled by the area size,
// joined, fitted, widened for stroke and feathering), areas become path geometry for clipping, and a
// censor's effect picture is painted into the areas with their feathering, inner shadow and border.

#include <optional>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/path.hpp"
#include "censoring/detection.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

// A box grown (or shrunk) about its centre to `size` times its sides, rounded outward to whole pixels (the
// near edges down, the far ones up): a detected box is covered whole.
Box scale_box_by_size(const Box& box, float size);

// The full-area kinds (bar, pixel, blur, noise, triangle, sobel).
std::vector<CensorArea> build_censor_areas(const config::CensorAreaConfig& area,
                                           const std::optional<config::CensorAreaJoiningConfig>& joining,
                                           bool stroke_present, float stroke_size, std::vector<Detection> detections,
                                           float surface_width, float surface_height, float scale);

// The simple-area kinds (box, sticker, glitch, splatter).
std::vector<DetectionGroup> build_simple_censor_areas(
    float size, const std::optional<config::CensorSimpleAreaJoiningConfig>& joining, std::vector<Detection> detections);

// One group's axis-aligned area around `box` (the union of its unscaled member boxes).
CensorArea aligned_censor_area(std::vector<Detection> members, const Box& box, const config::CensorAreaConfig& area,
                               bool stroke_present, float stroke_size, float scale);

// Appends one area's shape; a rotated rectangle's shape is built unrotated about its centre and turned
// by its angle.
void add_area_shape_to_path(canvas::Path& path, const AreaRect& rect, config::CensorAreaShape shape,
                            float corner_radius);

// The heart outline in a 24 × 24 box, its point at the bottom centre.
canvas::Path heart_path();

// Paints the effect picture into the areas (feathered), then their inner shadow and inner border.
// Errors: "Failed to create image shader", "Failed to simplify path for painting border".
Result<void, GeneralError> paint_clip_areas(const std::vector<CensorArea>& areas, const config::CensorAreaConfig& area,
                                            const std::optional<config::CensorStrokeConfig>& stroke,
                                            const std::optional<config::CensorShadowConfig>& shadow,
                                            const canvas::Image& effect_image, canvas::Canvas& canvas,
                                            canvas::Paint& paint, float scale);

}  // namespace tessaly::censoring
