#pragma once

// Records the painters share with the frame pipeline: the label of each content kind, the painting
// state a selection keeps across frames, and the weighted caption groups made from the caption packs.
// Thread rule: all of these live on the paint thread; their shared pointers are never handed on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "canvas/canvas.hpp"
#include "censoring/caption_layout.hpp"
#include "censoring/painter_warnings.hpp"
#include "config/censor_records.hpp"
#include "config/color.hpp"

namespace tessaly::censoring {

// One content kind's names for the box tag and its flags; the pipeline holds one per content kind,
// indexed by `Detection::class_index`.
struct ContentKindLabel {
  std::string code;
  std::string singular_name;  // "♀ Breast Covered"
  std::string plural_name;    // "♀ Breasts Covered"
  std::uint32_t content_kind = 0;
  std::uint32_t group = 0;
  std::uint8_t exposed = 0;
  std::uint8_t explicit_ = 0;  // `explicit`, a keyword in C++
};

struct LoadedSticker;
using StickerPtr = std::shared_ptr<const LoadedSticker>;

// What the sticker picker remembers of a selection.
struct StickerMemory {
  // The stickers the selection may use; built on first need and kept, so a randomly chosen single
  // source stays the same.
  std::optional<std::vector<StickerPtr>> candidates;
  std::unordered_map<std::int32_t, StickerPtr> by_body_part;   // class index → sticker
  std::unordered_map<std::uint32_t, StickerPtr> by_detection;  // detection id → sticker
  // The stickers as the last frame drew them, each with the sticker it holds alive; only the last frame's,
  // so at most one per area.
  struct Drawn {
    StickerPtr sticker;
    canvas::KeptDraw kept;
  };
  std::vector<Drawn> drawn;
};

struct CaptionChoice {
  std::shared_ptr<const TextLayout> layout;
  float size_factor = 0;  // of the reference size 227
  // How far (larger over smaller) the area's aspect may move from the layout's before another caption is
  // chosen: 1.75 for a layout chosen within 1.5 of it, and as much more for one chosen beyond, when none
  // fitted better, so that such a caption is not dropped on the next frame of a shape that has not moved.
  float kept_within = 1.75f;
};

// The caption each object had, by the smallest detection id of its area.
using CaptionMemory = std::unordered_map<std::uint32_t, CaptionChoice>;

// A wall of text's lines in an automatic colour over a whole surface (before the frame shows through
// them), with what they were drawn from: they hold nothing of the frame, so the next frame's are the same.
struct KeptWallLines {
  struct DrawnFrom {
    std::vector<std::string> words;
    std::shared_ptr<const canvas::Typeface> typeface;
    float font_size = 0, angle = 0, unit_width = 0, line_height = 0, stagger = 0;
    double gap = 0;
    canvas::Rect region;
    std::int32_t width = 0, height = 0;
    // The letters' own look, which a solid colour's lines keep as they are drawn.
    config::SolidOrAutomaticColor color;
    float stroke_size = 0;
    config::Color stroke_color;
    std::optional<config::CensorShadowConfig> shadow;
    friend bool operator==(const DrawnFrom&, const DrawnFrom&) = default;
  };
  DrawnFrom from;
  canvas::Image lines;
  // The lines with one frame showing through them, and that frame: every area of the frame blends the
  // same through its coverage (held with the frame, so a later frame's pixels are never taken for it).
  struct Shown {
    canvas::Image frame;
    canvas::Image lines;
  };
  std::optional<Shown> shown;
};

// A caption in a solid colour as the last frame drew it at one area: its letters hold nothing of the frame,
// so while the same text is drawn the same way in the same place, its pixels are blended on again.
struct KeptCaption {
  struct DrawnFrom {
    std::shared_ptr<const TextLayout> layout;
    float size_factor = 0;
    canvas::Rect shape;
    config::Color color;
    std::optional<config::CensorShadowConfig> shadow;
    std::shared_ptr<const canvas::Typeface> typeface;
    float cap_height = 0, text_height = 0, line_height = 0, stroke_width = 0;
    config::Color stroke_color;
    friend bool operator==(const DrawnFrom&, const DrawnFrom&) = default;
  };
  DrawnFrom from;
  canvas::KeptDraw kept;
};

// The state a selection keeps across frames; a new one is empty.
struct SelectionState {
  // The wall of text's chosen words, in order; each is followed by the configured gap of spaces,
  // which is kept as a count (a gap of millions must not become millions of bytes).
  std::optional<std::vector<std::string>> wall_text;
  bool wall_angle_chosen = false;
  float wall_angle = 0;  // degrees, 0 to 360
  // The wall's lines over the whole frame, drawn once and kept while what they are drawn from is the same.
  std::optional<KeptWallLines> wall_lines;
  StickerMemory sticker_memory;
  CaptionMemory caption_memory;
  // The last frame's captions by area, each area's own (box and sticker draw one after another).
  std::vector<KeptCaption> drawn_captions;
  PainterWarnings painter_warnings;
};

// The captions of one pack (or of one tag of a pack), weighted among the groups of a caption setting.
struct CaptionGroup {
  std::vector<PreparedCaption> captions;
  float weight = 0;
};

}  // namespace tessaly::censoring
