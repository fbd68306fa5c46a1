#pragma once

// The debug overlays drawn over a frame's censors: the scan sections with their numbers, the product
// logo in a corner, and debug text lines anchored to the corners or the centre, each wrapped to the
// canvas's width between the margins; no text or logo lies over another.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/font_registry.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

enum class DebugEntryAnchor : std::uint8_t { TopLeft = 0, TopRight = 1, Center = 2, BottomLeft = 3, BottomRight = 4 };
enum class LogoCorner : std::uint8_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };

struct DebugEntry {
  std::string text;  // UTF-8
  DebugEntryAnchor anchor = DebugEntryAnchor::TopLeft;
};

// One frame's overlay request. Sizes are given before scaling by `scale`.
struct DebugOverlay {
  std::vector<DebugEntry> entries;
  std::vector<canvas::Rect> sections;  // left, top, right, bottom
  float font_size = 14.4f;
  float stroke_width = 3.0f;
  float margin = 9.5f;
  float logo_size = 80.0f;  // the logo's longer side
  float logo_opacity = 0.6f;
  float logo_margin = 24.0f;
  float section_opacity = 0.25f;
  float scale = 1.0f;
  bool show_logo = false;
  bool show_sections = false;
  LogoCorner logo_corner = LogoCorner::TopRight;
};

// The logo from encoded bytes; nullopt when they do not decode.
std::optional<canvas::Image> decode_logo(std::span<const std::uint8_t> bytes);

// The product logo carried in the program, decoded on first use and shared from then on.
const std::optional<canvas::Image>& product_logo();

// A text line where the overlay draws it: its origin on the baseline, and the rectangle its ink and outline
// can reach.
struct DebugLine {
  std::string text;
  DebugEntryAnchor anchor = DebugEntryAnchor::TopLeft;
  float x = 0;
  float baseline = 0;
  canvas::Rect reach;
};

// Where one frame's overlay draws its text lines and the logo on a canvas `width` × `height`, none over
// another. The centre group claims its room first (a model's status), then the corners; an entry that
// would run into an earlier group is left out with the rest of its own group, and the logo, placed last,
// is left out where it would lie over a text (a small window).
struct DebugLayout {
  std::vector<DebugLine> lines;
  std::optional<canvas::Rect> logo;  // none: not asked for, not loaded, or no room
};
DebugLayout layout_debug_entries(const DebugOverlay& overlay, float width, float height,
                                 const canvas::FontRegistry& fonts, const std::optional<canvas::Image>& logo);

// Draws the sections, then the logo and the text lines where `layout_debug_entries` places them, onto
// `canvas`. Fails with "Logo image could not be loaded" when the logo is asked for and `logo` is nullopt;
// the sections drawn stay, the text lines are not drawn.
Result<void, GeneralError> paint_debug_entries(const DebugOverlay& overlay, canvas::Canvas& canvas,
                                               const canvas::FontRegistry& fonts,
                                               const std::optional<canvas::Image>& logo);

}  // namespace tessaly::censoring
