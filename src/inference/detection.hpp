#pragma once

// The records that every stage of detection inference passes on.

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/enums.hpp"

namespace tessaly::inference {

inline constexpr std::string_view kLogTarget = "tessaly_lib::inference";

// A box in frame pixels: (x, y) is its top-left corner.
struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Detections of one group are fused, merged and tracked together: the exposed and covered variant of a
// body part share a group, and so do the female and male face.
using ContentGroup = std::uint32_t;

ContentGroup content_group_of(config::ContentKind kind);

struct Detection {
  std::optional<std::uint64_t> track_id;
  Rect rect;
  float score = 0.0f;
  config::ContentKind content_kind = config::ContentKind::Tummy;
  ContentGroup content_group = 0;
  friend bool operator==(const Detection&, const Detection&) = default;
};

// A decoded, not yet tracked detection of a content kind.
Detection make_detection(Rect rect, float score, config::ContentKind kind);

// The rectangle of one frame section, in frame pixels; section i occupies batch slot i of the model input.
struct InferenceSection {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const InferenceSection&, const InferenceSection&) = default;
};

}  // namespace tessaly::inference
