#pragma once

// The records the renderer's drawing code passes around: the detections of one selection, the groups
// the simple-area kinds draw, and the censor areas the full-area kinds draw. Coordinates are surface
// pixels, x to the right and y downwards.

#include <cstdint>
#include <variant>
#include <vector>

#include "canvas/geometry.hpp"

namespace tessaly::censoring {

// Left, top, right, bottom.
using Box = canvas::Rect;

struct Detection {
  Box box;
  std::uint32_t content_kind = 0;  // a config::ContentKind code
  std::uint32_t class_index = 0;   // the model's class, an index into the class label table
  bool flag = false;               // set by detection; the box censor's second sort key
  bool marked = false;             // set by detection; a marked area draws a harsher glitch
  float score = 0;
  std::uint32_t id = 0;  // the tracked object's identifier
  friend bool operator==(const Detection&, const Detection&) = default;
};

// Never empty.
struct DetectionGroup {
  std::vector<Detection> members;
  Box box;
  friend bool operator==(const DetectionGroup&, const DetectionGroup&) = default;
};

// The width runs along the angle's direction (radians), the height across it.
struct RotatedRect {
  float center_x = 0;
  float center_y = 0;
  float width = 0;
  float height = 0;
  float angle = 0;
  friend bool operator==(const RotatedRect&, const RotatedRect&) = default;
};

// An axis-aligned rectangle (left, top, right, bottom) or a turned one.
using AreaRect = std::variant<canvas::Rect, RotatedRect>;

struct CensorArea {
  std::vector<Detection> members;  // the detections the area covers
  AreaRect rect;                   // the shape's rectangle, stroke and inner feathering included
  Box bounds;                      // where painting for this area may reach, outer feathering included
  friend bool operator==(const CensorArea&, const CensorArea&) = default;
};

}  // namespace tessaly::censoring
