#include "censoring/debug_overlay.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "canvas/image_codec.hpp"
#include "canvas/paint.hpp"
#include "censoring/float_cast.hpp"

namespace tessaly::censoring {

namespace detail {
// The logo's PNG bytes, embedded at build time from assets/.
std::span<const std::uint8_t> product_logo_bytes();
}  // namespace detail

using namespace canvas;

namespace {

constexpr std::array<std::uint32_t, 3> kSectionColors = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};

// An opacity 0..1 as a whole alpha step, truncated (0.25 gives 63, 0.6 gives 153).
std::uint8_t alpha_byte(float opacity) {
  return saturate_cast<std::uint8_t>(std::clamp(std::clamp(opacity, 0.0f, 1.0f) * 255.0f, 0.0f, 255.0f));
}

Font overlay_font(const FontRegistry& fonts, const DebugOverlay& overlay) {
  return Font(noto_sans_typeface(fonts, FontStyle::normal()), max_num(overlay.font_size * overlay.scale, 5.0f));
}

// An outline in black, then the fill, at the same place.
void draw_outlined_text(Canvas& canvas, std::string_view text, float x, float y, const Font& font, float stroke_width,
                        Color4f fill) {
  Paint paint;
  paint.anti_alias = true;
  paint.color = Color4f::black();
  paint.style = PaintStyle::Stroke;
  paint.stroke_width = stroke_width;
  canvas.draw_text(text, x, y, font, paint);
  paint.color = fill;
  paint.style = PaintStyle::Fill;
  canvas.draw_text(text, x, y, font, paint);
}

void paint_sections(const DebugOverlay& overlay, Canvas& canvas, const FontRegistry& fonts) {
  const Font font = overlay_font(fonts, overlay);
  const float fill_alpha = static_cast<float>(alpha_byte(overlay.section_opacity)) / 255.0f;
  Paint fill;
  fill.anti_alias = true;
  for (std::size_t i = 0; i < overlay.sections.size(); ++i) {
    const Rect& r = overlay.sections[i];
    const Color4f color = Color4f::from_argb(kSectionColors[i % kSectionColors.size()]);
    fill.color = color;
    fill.color.a = fill_alpha;
    canvas.draw_rect(r, fill);
    const std::string label = fmt::format("Section {}", i + 1);
    const TextMeasure m = font.measure_text(label);
    const float x = r.left + (r.width() - (m.bounds.right - m.bounds.left)) / 2;
    const float y = r.top + r.height() / 2;
    draw_outlined_text(canvas, label, x, y, font, overlay.stroke_width * overlay.scale, color);
  }
}

// Where the logo goes in its corner, before the texts have their say.
Rect logo_rect(const DebugOverlay& overlay, const Image& logo, float cw, float ch) {
  const float s = overlay.scale;
  const float m = overlay.logo_margin * s;
  const float f = overlay.logo_size * s / static_cast<float>(std::max(logo.width(), logo.height()));
  // At least one pixel each way; a size that is no number becomes 1.
  const float w = max_num(static_cast<float>(logo.width()) * f, 1.0f);
  const float h = max_num(static_cast<float>(logo.height()) * f, 1.0f);
  const bool left = overlay.logo_corner == LogoCorner::TopLeft || overlay.logo_corner == LogoCorner::BottomLeft;
  const bool top = overlay.logo_corner == LogoCorner::TopLeft || overlay.logo_corner == LogoCorner::TopRight;
  const float x = left ? m : max_num(0.0f, cw - m - w);
  const float y = top ? m : max_num(0.0f, ch - m - h);
  return Rect::from_xywh(x, y, w, h);
}

void paint_logo(const DebugOverlay& overlay, Canvas& canvas, const Image& logo, const Rect& at) {
  Paint paint;
  paint.anti_alias = true;
  paint.color = Color4f::white();
  paint.color.a = static_cast<float>(alpha_byte(overlay.logo_opacity)) / 255.0f;
  const auto iw = static_cast<float>(logo.width()), ih = static_cast<float>(logo.height());
  canvas.draw_image_rect(logo, {0, 0, iw, ih}, at, FilterMode::Nearest, &paint);
}

float ink_width(const Font& font, std::string_view text) {
  const TextMeasure t = font.measure_text(text);
  return t.bounds.right - t.bounds.left;
}

// The length of the UTF-8 sequence that starts `text` (1 for a stray continuation byte).
std::size_t code_point_length(std::string_view text) {
  std::size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The text in lines whose ink is at most `width` wide, top to bottom: broken at spaces, and a word wider
// than that between code points (never fewer than one to a line). A text that fits stays one line.
std::vector<std::string> wrapped_lines(std::string_view text, const Font& font, float width) {
  if (!(width > 0) || ink_width(font, text) <= width) return {std::string(text)};
  std::vector<std::string> lines;
  std::string line;
  auto add_word = [&](std::string_view word) {
    const std::string joined = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (ink_width(font, joined) <= width) {
      line = joined;
      return;
    }
    if (!line.empty()) lines.push_back(std::exchange(line, {}));
    while (!word.empty() && ink_width(font, word) > width) {
      // The longest run of whole code points that fits, at least one.
      std::size_t fits = code_point_length(word);
      while (fits < word.size()) {
        const std::size_t longer = fits + code_point_length(word.substr(fits));
        if (ink_width(font, word.substr(0, longer)) > width) break;
        fits = longer;
      }
      lines.emplace_back(word.substr(0, fits));
      word.remove_prefix(fits);
    }
    line = std::string(word);
  };
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t space = std::min(text.find(' ', start), text.size());
    if (space > start) add_word(text.substr(start, space - start));
    start = space + 1;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Where a line drawn with `draw_outlined_text` can put a pixel: its ink, the outline around it as far as a
// mitred corner reaches, and the pixel anti-aliasing shades beyond that.
Rect line_reach(const TextMeasure& t, float x, float baseline, float stroke_width) {
  const float outline = stroke_width * Paint{}.stroke_miter / 2;
  return t.bounds.offset(x, baseline).outset(outline + 1, outline + 1);
}

bool overlaps_any(const Rect& r, std::span<const DebugLine> lines) {
  return std::ranges::any_of(lines, [&](const DebugLine& l) { return r.intersect(l.reach).has_value(); });
}

// The groups in the order they claim their room: the centre first (a model's status, the reason the
// display is covered), then the corners.
constexpr std::array kClaimOrder = {DebugEntryAnchor::Center, DebugEntryAnchor::BottomRight,
                                    DebugEntryAnchor::BottomLeft, DebugEntryAnchor::TopLeft,
                                    DebugEntryAnchor::TopRight};

// One entry's lines from `baseline` on, each step `step` further from the anchor.
std::vector<DebugLine> entry_lines(const DebugEntry& entry, const Font& font, float w, float m, float stroke,
                                   float& baseline, float step) {
  // An entry wider than the canvas between its margins wraps rather than being cut at its edges. Groups
  // that stack upwards take its lines from the last, so that they still read from the top.
  std::vector<std::string> texts = wrapped_lines(entry.text, font, w - 2 * m);
  if (step < 0) std::reverse(texts.begin(), texts.end());
  std::vector<DebugLine> lines;
  for (std::string& text : texts) {
    const TextMeasure t = font.measure_text(text);
    const float tw = t.bounds.right - t.bounds.left;
    float x = m;
    switch (entry.anchor) {
      case DebugEntryAnchor::TopLeft:
      case DebugEntryAnchor::BottomLeft:
        x = m;
        break;
      case DebugEntryAnchor::TopRight:
      case DebugEntryAnchor::BottomRight:
        x = w - m - tw;
        break;
      case DebugEntryAnchor::Center:
        x = (w - tw) / 2;
        break;
    }
    lines.push_back({std::move(text), entry.anchor, x, baseline, line_reach(t, x, baseline, stroke)});
    baseline += step;
  }
  return lines;
}

std::vector<DebugLine> place_text_lines(const DebugOverlay& overlay, const FontRegistry& fonts, float w, float h) {
  std::vector<DebugLine> placed;
  if (overlay.entries.empty()) return placed;
  const Font font = overlay_font(fonts, overlay);
  const TextMeasure n = font.measure_text("N");
  const float nh = n.bounds.bottom - n.bounds.top;
  const float m = overlay.margin * overlay.scale;
  const float stroke = overlay.stroke_width * overlay.scale;
  for (const DebugEntryAnchor anchor : kClaimOrder) {
    const std::size_t before = placed.size();  // the lines of the groups placed earlier
    const bool downwards = anchor == DebugEntryAnchor::TopLeft || anchor == DebugEntryAnchor::TopRight;
    const float step = downwards ? nh + m : -(nh + m);
    float baseline = downwards ? m + nh : anchor == DebugEntryAnchor::Center ? h / 2 - m : h - m;
    for (const DebugEntry& entry : overlay.entries) {
      if (entry.anchor != anchor) continue;
      std::vector<DebugLine> lines = entry_lines(entry, font, w, m, stroke, baseline, step);
      // An entry is drawn whole or not at all. One that would run into a group placed earlier (a small
      // window) ends its own group there, so that what is drawn still stacks from the anchor.
      const std::span<const DebugLine> earlier(placed.data(), before);
      if (std::ranges::any_of(lines, [&](const DebugLine& l) { return overlaps_any(l.reach, earlier); })) break;
      placed.insert(placed.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    }
  }
  return placed;
}

}  // namespace

std::optional<Image> decode_logo(std::span<const std::uint8_t> bytes) {
  auto image = decode_image(bytes);
  if (!image) return std::nullopt;
  return std::move(*image);
}

const std::optional<Image>& product_logo() {
  // Images are immutable and shared, so one decoded copy serves every thread.
  static const std::optional<Image> logo = decode_logo(detail::product_logo_bytes());
  return logo;
}

DebugLayout layout_debug_entries(const DebugOverlay& overlay, float width, float height, const FontRegistry& fonts,
                                 const std::optional<Image>& logo) {
  DebugLayout layout;
  layout.lines = place_text_lines(overlay, fonts, width, height);
  if (overlay.show_logo && logo && logo->width() > 0 && logo->height() > 0) {
    // The texts say what the user needs to know; the logo takes only room they leave.
    const Rect at = logo_rect(overlay, *logo, width, height);
    if (!overlaps_any(at, layout.lines)) layout.logo = at;
  }
  return layout;
}

Result<void, GeneralError> paint_debug_entries(const DebugOverlay& overlay, Canvas& canvas, const FontRegistry& fonts,
                                               const std::optional<Image>& logo) {
  if (overlay.show_sections) paint_sections(overlay, canvas, fonts);
  if (overlay.show_logo && !logo) return std::unexpected(GeneralError("Logo image could not be loaded"));
  const DebugLayout layout = layout_debug_entries(overlay, static_cast<float>(canvas.width()),
                                                  static_cast<float>(canvas.height()), fonts, logo);
  if (layout.logo) paint_logo(overlay, canvas, *logo, *layout.logo);
  if (layout.lines.empty()) return {};
  const Font font = overlay_font(fonts, overlay);
  for (const DebugLine& line : layout.lines)
    draw_outlined_text(canvas, line.text, line.x, line.baseline, font, overlay.stroke_width * overlay.scale,
                       Color4f::white());
  return {};
}

}  // namespace tessaly::censoring
