#pragma once

// The renderer's fonts: typefaces made from the user's font files, filed by the family name each one
// reports, and a fallback typeface made from the Noto Sans Regular font carried in the program.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "canvas/typeface.hpp"
#include "core/error.hpp"

namespace tessaly::canvas {

using TypefacePtr = std::shared_ptr<const Typeface>;

// The bytes of the embedded Noto Sans Regular font.
std::span<const std::uint8_t> embedded_default_font();

// A typeface from font bytes (face 0); fails with "Failed to create typeface from data".
Result<TypefacePtr, GeneralError> typeface_from_data(std::span<const std::uint8_t> bytes);

// The position of the typeface whose style best matches the request by the CSS font matching rules
// (width closeness first, then slant, then weight); the first one on equal scores. Nullopt for an
// empty list.
std::optional<std::size_t> best_font_style_match(std::span<const TypefacePtr> typefaces, FontStyle style);
std::optional<std::size_t> best_font_style_match(std::span<const FontStyle> styles, FontStyle style);

// Thread rule: no lock. Its owner changes it (`register_typeface`, `clear_families`); other threads may
// read it only while nobody changes it. The typefaces it hands out may be used on any thread.
class FontRegistry {
 public:
  // A registry holding the fallback typeface, filed under its own family name; fails with "Failed to
  // default typeface from data" when the embedded font cannot be read.
  static Result<FontRegistry, GeneralError> with_default_typeface();

  const TypefacePtr& fallback_typeface() const { return fallback_; }

  // Files the typeface under the family name it reports; a typeface of that family with exactly the
  // same style is replaced, any other is kept beside it.
  void register_typeface(TypefacePtr typeface);
  // Forgets every family (the fallback typeface stays, but not its family entry).
  void clear_families() { families_.clear(); }

  // The family's best match for the style (exact, case-sensitive family name), else the fallback.
  TypefacePtr find_typeface(std::string_view family, FontStyle style) const;
  // The typefaces of a family in registration order; null when the family is not listed.
  const std::vector<TypefacePtr>* family(std::string_view name) const;
  std::size_t family_count() const { return families_.size(); }

 private:
  explicit FontRegistry(TypefacePtr fallback) : fallback_(std::move(fallback)) {}

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<TypefacePtr>, Hash, std::equal_to<>> families_;
  TypefacePtr fallback_;
};

// `find_typeface` under the names the renderer's drawing code uses.
inline TypefacePtr typeface_for_family(const FontRegistry& registry, std::string_view family, FontStyle style) {
  return registry.find_typeface(family, style);
}
// The debug texts' typeface: family "Noto Sans", else the fallback.
inline TypefacePtr noto_sans_typeface(const FontRegistry& registry, FontStyle style) {
  return registry.find_typeface("Noto Sans", style);
}

}  // namespace tessaly::canvas
