#pragma once

// Captions: a short text from the caption packs written centred over a censored area. The choice
// fits the text's shape to the area's, keeps it above a minimum size, avoids repeating texts, honours
// each entry's content and chance, and keeps an object's caption from frame to frame.

#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/font_registry.hpp"
#include "censoring/detection.hpp"
#include "censoring/selection_state.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

// The size at which caption layouts are measured.
inline constexpr float kCaptionReferenceSize = 227;

// An area to caption: its shape and the detections it covers (at least one to get a caption).
struct CaptionTarget {
  AreaRect shape;
  std::span<const Detection> detections;
};

// One optional choice per area, in area order. `min_size` and `padding` are pixels; `used_texts` is
// shared by every selection of a frame and starts over when the chosen group has no unused text left.
std::vector<std::optional<CaptionChoice>> pick_captions(core::Rng& rng, std::span<const CaptionTarget> areas,
                                                        float min_size, float padding, CaptionMemory& memory,
                                                        std::span<const CaptionGroup> groups,
                                                        std::unordered_set<std::string>& used_texts);

// How a selection's captions are drawn; built once per selection.
struct CaptionPaintParams {
  config::SolidOrAutomaticColor color;
  std::optional<config::CensorShadowConfig> shadow;  // only with a solid colour, scaled
  canvas::TypefacePtr typeface;
  float cap_height = 0;   // of "N" at the reference size: the first line's offset
  float text_height = 0;  // of "Ng" at the reference size: the line spacing
  float line_height = 0;
  float stroke_width = 0;  // 0 with an automatic colour
  config::Color stroke_color;
};

CaptionPaintParams make_caption_paint_params(const canvas::FontRegistry& fonts,
                                             const config::CensorCaptionConfig& caption, float cap_height,
                                             float text_height, float scale);

// Draws the layout's lines that have a width, centred in the shape at 227 × `size_factor` (at least
// 5); a rotated shape's text is turned with it, folded to within 45° of upright. An automatic colour
// shows `image` through the letters. Error: "Failed to create image shader".
Result<void, GeneralError> paint_caption(const CaptionPaintParams& params, const AreaRect& shape,
                                         const TextLayout& layout, float size_factor, const canvas::Image& image,
                                         canvas::Canvas& canvas, canvas::Paint& paint);

// paint_caption for one of `areas` captions that keeps its pixels in `kept` (none: drawn anew): a caption in
// a solid colour on an upright shape, drawn again the same way in the same place, is blended on from them.
// Every area's kept caption together holds at most the canvas's pixels.
Result<void, GeneralError> paint_caption_kept(const CaptionPaintParams& params, const AreaRect& shape,
                                              const CaptionChoice& pick, const canvas::Image& image,
                                              canvas::Canvas& canvas, canvas::Paint& paint, KeptCaption* kept,
                                              std::size_t areas);

// The rectangle (in the canvas's coordinates) outside which paint_caption changes no pixel: its lines' bounds,
// the shadow's too, grown by the widest pen's reach (miters included), the shadow's blur and a pixel of
// anti-aliasing. Nullopt for a shape turned by an angle.
std::optional<canvas::Rect> caption_reach(const CaptionPaintParams& params, const AreaRect& shape,
                                          const TextLayout& layout, float size_factor);

}  // namespace tessaly::censoring
