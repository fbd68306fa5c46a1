#pragma once

// Sample decorations with every member set, shared by the JSON reader tests of the censor records.

#include "config/records.hpp"

namespace tessaly::codec::json::testing {

inline config::CensorShadowConfig sample_shadow() { return {2.0F, config::Color(0x80102030), 1.0F, -1.0F, 3.0F}; }

inline config::CensorWallOfTextConfig sample_wall() {
  config::CensorWallOfTextConfig wall;
  wall.word_pool = {"a", "b"};
  wall.draw_mode = config::WallOfTextDrawMode::All;
  wall.gap = 2;
  wall.color = config::AutomaticColor{0.5F};
  wall.font_family_name = "Noto Sans";
  wall.shadow = sample_shadow();
  return wall;
}

inline config::CensorCaptionConfig sample_caption() {
  config::CensorCaptionConfig caption;
  caption.enabled_caption_pack_names = {"x"};
  caption.color = config::Color(0xFF00FF00);
  caption.stroke_width = 1.5F;
  caption.shadow = sample_shadow();
  return caption;
}

}  // namespace tessaly::codec::json::testing
