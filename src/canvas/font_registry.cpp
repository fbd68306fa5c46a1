/*
 * Scores font styles against a requested one and picks a typeface from lists filed by family name.
 * A lookup finds the family's list, ranks its members by style, and returns the fallback typeface
 * when the name is unknown. Registration replaces a typeface of equal style, so no family's list
 * holds two equal styles. The registry's state is that map and the fallback, and
 * with_default_typeface fills both from the embedded font.
 */
#include "canvas/font_registry.hpp"

#include "canvas/embedded_font.hpp"

namespace tessaly::canvas {
namespace {

std::int32_t width_score(std::int32_t want, std::int32_t have) {
  // For a want of 5, a have of 4 scores 9 but 6 scores only 4, so narrower faces beat wider ones.
  if (want <= 5) return have <= want ? 10 - want + have : 10 - have;
  return have > want ? 10 + want - have : have;
}

std::int32_t slant_score(FontSlant want, FontSlant have) {
  // Rows are the wanted slant and columns the candidate's, so the table relies on the enumerators'
  // numeric order; an exact match scores 3.
  static constexpr std::int32_t kTable[3][3] = {{3, 1, 2}, {1, 3, 2}, {1, 2, 3}};
  return kTable[static_cast<int>(want)][static_cast<int>(have)];
}

std::int32_t weight_score(std::int32_t want, std::int32_t have) {
  if (want == have) return 1000;
  if (want < 400) return have <= want ? 1000 - want + have : 1000 - have;
  if (want <= 500) {
    // For 400 wanted, 500 scores 900, 300 scores 800 and 600 scores 400: heavier up to 500 comes
    // first, then lighter, then beyond 500.
    if (have >= want && have <= 500) return 1000 + want - have;
    if (have <= want) return 500 + have;
    return 1000 - have;
  }
  return have > want ? 1000 + want - have : have;
}

}  // namespace

std::span<const std::uint8_t> embedded_default_font() { return detail::noto_sans_regular_bytes(); }

Result<TypefacePtr, GeneralError> typeface_from_data(std::span<const std::uint8_t> bytes) {
  auto typeface = Typeface::make_from_data(bytes);
  if (!typeface) return std::unexpected(typeface.error().context("Failed to create typeface from data"));
  return std::move(*typeface);
}

std::optional<std::size_t> best_font_style_match(std::span<const FontStyle> styles, FontStyle style) {
  if (styles.empty()) return std::nullopt;
  std::size_t best = 0;
  std::int64_t best_score = 0;
  for (std::size_t i = 0; i < styles.size(); ++i) {
    const FontStyle& have = styles[i];
    std::int64_t score = width_score(style.width, have.width);
    score = score * 256 + slant_score(style.slant, have.slant);
    score = score * 256 + weight_score(style.weight, have.weight);
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

std::optional<std::size_t> best_font_style_match(std::span<const TypefacePtr> typefaces, FontStyle style) {
  std::vector<FontStyle> styles;
  styles.reserve(typefaces.size());
  // Each pointer is dereferenced, so none may be null; the order is kept, so the resulting index
  // also fits `typefaces`.
  for (const TypefacePtr& t : typefaces) styles.push_back(t->style());
  return best_font_style_match(std::span<const FontStyle>(styles), style);
}

Result<FontRegistry, GeneralError> FontRegistry::with_default_typeface() {
  auto fallback = Typeface::make_from_data(embedded_default_font());
  if (!fallback) return std::unexpected(fallback.error().context("Failed to default typeface from data"));
  FontRegistry registry(*fallback);
  registry.register_typeface(*fallback);
  return registry;
}

void FontRegistry::register_typeface(TypefacePtr typeface) {
  auto& list = families_[typeface->family_name()];
  for (TypefacePtr& existing : list) {
    if (existing->style() == typeface->style()) {
      // Replacing in place keeps the position in the list, which decides ties between equal
      // scores.
      existing = std::move(typeface);
      return;
    }
  }
  list.push_back(std::move(typeface));
}

TypefacePtr FontRegistry::find_typeface(std::string_view family, FontStyle style) const {
  // The parameter hides the method of the same name, hence `this->`.
  if (const auto* list = this->family(family)) {
    if (auto best = best_font_style_match(*list, style)) return (*list)[*best];
  }
  return fallback_;
}

const std::vector<TypefacePtr>* FontRegistry::family(std::string_view name) const {
  // The transparent hash and equality allow a lookup by string_view without building a string.
  auto it = families_.find(name);
  return it == families_.end() ? nullptr : &it->second;
}

}  // namespace tessaly::canvas
