/*
 * Checks codes and names that come from outside and words the errors for those that don't fit. The
 * checks return std::expected, whose error is a finished sentence ready to report. The text
 * builders only format their arguments and keep no state.
 */
#include "config/enums.hpp"

#include <fmt/format.h>

namespace tessaly::config {

std::string invalid_code_text(std::uint64_t number, std::span<const std::uint8_t> codes) {
  if (codes.size() == 2) return fmt::format("invalid value: {}, expected {} or {}", number, codes[0], codes[1]);
  return fmt::format("invalid value: {}, expected one of: {}", number, fmt::join(codes, ", "));
}

std::expected<ContentKind, std::string> content_kind_from_u32(std::uint32_t value) {
  // The range test must come before the narrowing cast: 256 would otherwise become 0, a valid
  // code.
  if (value > 0xff || !is_enum_code<ContentKind>(static_cast<std::uint8_t>(value)))
    return std::unexpected(std::string("Invalid content kind repr"));
  return static_cast<ContentKind>(value);
}

std::expected<std::size_t, std::string> variant_index_from_name(std::string_view name,
                                                                std::span<const std::string_view> names) {
  // The position found is the variant index, so the order of the names matters. Comparison is
  // exact, and the first of two equal names wins.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::unexpected(unknown_variant_text(name, names));
}

std::string missing_field_text(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> expected) {
  std::string text = fmt::format("unknown variant `{}`, expected ", name);
  // With nothing to list, the prepared opening is dropped for a sentence of its own.
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  if (expected.size() == 1) return text + fmt::format("`{}`", expected[0]);
  if (expected.size() == 2) return text + fmt::format("`{}` or `{}`", expected[0], expected[1]);
  text.append("one of ");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) text.append(", ");
    fmt::format_to(std::back_inserter(text), "`{}`", expected[i]);
  }
  return text;
}

std::string invalid_length_text(std::uint64_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace tessaly::config
