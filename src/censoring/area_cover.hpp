#pragma once

// Which part of the frame each of several areas painted one after another can still show. An area painted
// later whose effect replaces the frame outright (full coverage, the Src blend) hides everything drawn
// before it inside its opaque middle, so the areas before need not draw there: ten frame-sized areas then
// cost about one frame, not ten.

#include <optional>
#include <vector>

#include "canvas/geometry.hpp"
#include "censoring/detection.hpp"
#include "config/enums.hpp"

namespace tessaly::censoring {

// The rectangle inside which an area's effect, drawn with `shape` (corner radius `radius`) and softened by a
// mask blur of `feather` pixels, covers every pixel fully; nullopt when none is sure (a turned or
// heart-shaped area, or one too small for its softened edge).
std::optional<canvas::Rect> opaque_middle(const AreaRect& rect, config::CensorAreaShape shape, float radius,
                                          float feather);

// How far past a shape a mask blur of `sigma` pixels softens it (with the pixel of its anti-aliased edge).
float softened_reach(float sigma);

// Per area, in painting order, the bounds of what it can still show of `frame`: the part of its `extents`
// (where its drawing reaches; nullopt: anywhere) that the opaque middles of the areas painted after it
// leave, in whole cells of a coarse grid. Nullopt: the later areas hide it all.
std::vector<std::optional<canvas::IRect>> shown_windows(const std::vector<CensorArea>& areas,
                                                        const std::vector<std::optional<canvas::Rect>>& extents,
                                                        config::CensorAreaShape shape, float radius, float feather,
                                                        const canvas::IRect& frame);

}  // namespace tessaly::censoring
