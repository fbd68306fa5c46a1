#pragma once

// Typefaces made from font bytes (FreeType, face 0), fonts (a typeface at a size), HarfBuzz shaping
// and text measurement.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/geometry.hpp"
#include "canvas/path.hpp"
#include "core/error.hpp"

namespace tessaly::canvas {

enum class FontSlant : std::uint8_t { Upright = 0, Italic = 1, Oblique = 2 };

// Weight 100..1000 (400 normal, 700 bold), width 1..9 (5 normal), slant.
struct FontStyle {
  std::int32_t weight = 400;
  std::int32_t width = 5;
  FontSlant slant = FontSlant::Upright;

  static constexpr FontStyle normal() { return {}; }
  static constexpr FontStyle bold() { return {700, 5, FontSlant::Upright}; }
  static constexpr FontStyle italic() { return {400, 5, FontSlant::Italic}; }
  friend bool operator==(const FontStyle&, const FontStyle&) = default;
};

// Vertical metrics in font units, y up as the font has them.
struct TypefaceMetrics {
  std::int32_t units_per_em = 0;
  std::int32_t ascender = 0;
  std::int32_t descender = 0;  // negative below the baseline
  std::int32_t line_height = 0;
  std::int32_t cap_height = 0;
  std::int32_t x_height = 0;
};

// Thread rule: shared between threads (through `std::shared_ptr<const Typeface>`); every member may be
// called from any thread at once. Name, style and metrics are fixed at creation, shaping uses an
// immutable HarfBuzz font, and the FreeType face with the glyph cache is guarded by one lock in `Impl`;
// a glyph, once loaded, stays where it is until the typeface goes.
class Typeface {
 public:
  // Copies the bytes; an error when they hold no font that FreeType can read.
  static Result<std::shared_ptr<const Typeface>, GeneralError> make_from_data(std::span<const std::uint8_t> bytes);
  ~Typeface();
  Typeface(const Typeface&) = delete;
  Typeface& operator=(const Typeface&) = delete;

  // The family name the font itself reports.
  const std::string& family_name() const { return family_name_; }
  FontStyle style() const { return style_; }
  const TypefaceMetrics& metrics() const { return metrics_; }

  struct Glyph {
    Path outline;  // font units, y down
    Rect bounds;   // tight bounds of the outline, font units, y down; empty for a blank glyph
  };
  // The outline of a glyph, loaded once and kept.
  const Glyph& glyph(std::uint32_t glyph_id) const;

 private:
  struct Impl;
  explicit Typeface(std::unique_ptr<Impl> impl);
  friend class Font;
  std::unique_ptr<Impl> impl_;
  std::string family_name_;
  FontStyle style_;
  TypefaceMetrics metrics_;
};

// Where a shaped glyph goes, relative to the text's origin on its baseline (pixels, y down).
struct PositionedGlyph {
  std::uint32_t glyph_id = 0;
  float x = 0;
  float y = 0;
};

struct TextMeasure {
  float advance = 0;
  // Tight ink bounds relative to the origin on the baseline: top is negative above it. Empty for a
  // text without ink.
  Rect bounds;
};

// Vertical metrics at the font's size in pixels, y down.
struct FontMetrics {
  float ascent = 0;   // negative: above the baseline
  float descent = 0;  // positive: below it
  float leading = 0;
  float cap_height = 0;
  float x_height = 0;
};

// A value (a typeface at a size): `set_size` changes it, so each user keeps its own copy.
class Font {
 public:
  Font(std::shared_ptr<const Typeface> typeface, float size);

  const std::shared_ptr<const Typeface>& typeface() const { return typeface_; }
  float size() const { return size_; }
  void set_size(float size) { size_ = size; }
  FontMetrics metrics() const;

  // Shapes UTF-8 text (invalid bytes become replacement glyphs) left to right from the origin.
  std::vector<PositionedGlyph> shape(std::string_view utf8, float* advance = nullptr) const;
  TextMeasure measure_text(std::string_view utf8) const;
  // The outlines of the shaped text with its origin at (x, y) on the baseline.
  Path text_path(std::string_view utf8, float x, float y) const;

 private:
  std::shared_ptr<const Typeface> typeface_;
  float size_;
};

}  // namespace tessaly::canvas
