#pragma once

// The halftone pixel censor: printed dots worked out on the CPU from the frame's pixels around the areas.

#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

// The densest lattice drawn: dots a quarter of their radius apart (the editors offer up to 10), and no
// closer than every other pixel.
inline constexpr float kMaxHalftoneDensity = 4;
inline constexpr float kLeastHalftoneSpacing = 2;

// The region read around the bounds: its origin in frame pixels and its size.
struct HalftoneRegion {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct HalftoneGeometry {
  float cell = 1;     // max(1, rnd(size × scale)), at most the frame's longer side
  float radius = 0;   // the dot radius R: a disc of the cell's area
  float spacing = 1;  // between dot centres
  HalftoneRegion region;
};

HalftoneGeometry halftone_geometry(const config::PixelCensorEffectConfig& config, const canvas::Rect& bounds,
                                   std::int32_t frame_width, std::int32_t frame_height, float scale);

// Dots over the frame around `bounds`, drawn through the outline (or 1:1 at the region without one).
// Errors: "Failed to read pixels from image", "Failed to create image from modified pixels",
// "Failed to create out image shader".
Result<void, GeneralError> paint_halftone(const config::PixelCensorEffectConfig& config, canvas::Canvas& canvas,
                                          const canvas::Image& image, canvas::Paint& paint, const canvas::Path* outline,
                                          const canvas::Rect& bounds, float scale);

}  // namespace tessaly::censoring
