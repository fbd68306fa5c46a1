#pragma once

// Caption text layout: a caption entry set once on one line and, for texts of several words, split
// into two to five lines of balanced width, each layout with its width and aspect ratio.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "canvas/typeface.hpp"
#include "config/pack_records.hpp"

namespace tessaly::censoring {

struct TextLayout {
  std::vector<std::string> lines;  // top to bottom
  std::vector<float> line_widths;
  float width = 0;         // the measured width of the widest line
  float aspect_ratio = 0;  // width over height
};

// Metrics of the caption font, from the bounds of "N" and the font's line advance.
struct CaptionFontMetrics {
  float cap_ascent = 0;       // minus the top of the bounds of "N"
  float n_bottom_offset = 0;  // minus the bottom of the bounds of "N"
  float cap_height = 0;       // the height of the bounds of "N"
  float line_advance = 0;
};

// The bounds-derived metrics of a font; the line advance is the caller's.
CaptionFontMetrics caption_font_metrics(const canvas::Font& font, float line_advance);

struct PreparedCaption {
  std::string text;
  std::vector<std::shared_ptr<const TextLayout>> layouts;  // index k: the (k + 1)-line layout
  std::vector<std::int32_t> content_kinds;
  float chance = 0;
};

// The measured width of a text: its ink's right edge plus its left offset.
float measured_width(const canvas::Font& font, std::string_view text);

PreparedCaption prepare_caption(const config::CaptionEntry& entry, const canvas::Font& font,
                                const CaptionFontMetrics& metrics);

}  // namespace tessaly::censoring
