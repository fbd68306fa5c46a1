#pragma once

// What the selection painter hands a full-area kind's effect step: the frame being read and where to
// draw it.

#include "canvas/canvas.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "config/enums.hpp"

namespace tessaly::censoring {

struct EffectStep {
  canvas::Canvas& canvas;
  // The frame as the effect reads it (a snapshot taken before this step).
  const canvas::Image& image;
  // The shared paint. Regular: reset, anti-aliased, with the feathering mask filter when feather > 0.
  canvas::Paint& paint;
  config::CensorSelectionMode mode = config::CensorSelectionMode::Regular;
  // Regular: the outline of the areas. Inverse: not read (the effect covers the whole frame).
  const canvas::Path* outline = nullptr;
  // Regular: the areas' bounds clamped to the frame. Inverse: not read.
  canvas::Rect bounds;
  // (frame width + frame height) / 2 / 1024.
  float scale = 1;
  // Feathering × scale (Regular).
  float feather = 0;

  bool inverse() const { return mode == config::CensorSelectionMode::Inverse; }
  canvas::Rect frame_rect() const {
    return canvas::Rect::from_wh(static_cast<float>(image.width()), static_cast<float>(image.height()));
  }
};

}  // namespace tessaly::censoring
