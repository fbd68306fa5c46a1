/*
 * Checks the lookups that turn numbers and names into enumeration values, with the exact text of
 * their rejections. expect_codes tries the whole 8-bit range against one enumeration, and the
 * tests after it add the 32-bit content kind, the named variants and the field messages. The lists
 * of codes are written out here and not taken from the enumerations, so a code added or dropped
 * there fails until its list follows.
 */
#include "config/enums.hpp"

#include <gtest/gtest.h>

namespace tessaly::config {
namespace {

// Every enumeration: each code accepted, each other 8-bit number rejected with the exact text.
template <class E>
void expect_codes(const std::vector<std::uint8_t>& valid, const std::string& expected_suffix) {
  // n is an int because an 8-bit counter would wrap from 255 to 0 and the loop would not end.
  for (int n = 0; n < 256; ++n) {
    const auto code = static_cast<std::uint8_t>(n);
    const auto result = enum_from_code<E>(code);
    const bool should_accept = std::find(valid.begin(), valid.end(), code) != valid.end();
    // The assert leaves the helper on a mismatch, so below it the value is read only on success
    // and the error only on failure.
    ASSERT_EQ(result.has_value(), should_accept) << "code " << n;
    if (should_accept) {
      EXPECT_EQ(enum_code(*result), code);
    } else {
      EXPECT_EQ(result.error(), "invalid value: " + std::to_string(n) + ", expected " + expected_suffix);
    }
  }
}

TEST(EnumCodes, AcceptEveryCodeAndRejectTheRest) {
  // Two codes are joined with "or"; longer lists start with "one of:".
  const std::string binary = "0 or 1";
  expect_codes<ContentKind>(
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
      "one of: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, "
      "23, 24, 25");
  // Code 10 is a gap in both kinds, and the weighted one also lacks 11.
  expect_codes<CensorKind>({1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}, "one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12");
  expect_codes<WeightedCensorKind>({1, 2, 3, 4, 5, 6, 7, 8, 9, 12}, "one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 12");
  expect_codes<CensorAreaShape>({0, 1, 2, 3, 4}, "one of: 0, 1, 2, 3, 4");
  expect_codes<PixelCensorEffectType>({0, 1, 2, 3}, "one of: 0, 1, 2, 3");
  expect_codes<CensorFontWeight>({0, 1, 2}, "one of: 0, 1, 2");
  expect_codes<WallOfTextDrawMode>({0, 1, 2}, "one of: 0, 1, 2");
  expect_codes<TriangleLineJoin>({0, 1, 2}, "one of: 0, 1, 2");
  expect_codes<ExecutionProvider>({0, 1, 2}, "one of: 0, 1, 2");
  expect_codes<CensorFontSlant>({0, 1}, binary);
  expect_codes<StickerDrawMode>({0, 1}, binary);
  expect_codes<BarCensorEffectType>({0, 1}, binary);
  expect_codes<PixelSamplingMode>({0, 1}, binary);
  expect_codes<PixelColorMode>({0, 1}, binary);
  expect_codes<BlurCensorEffectType>({0, 1}, binary);
  expect_codes<GlitchCensorEffectType>({0, 1}, binary);
  expect_codes<CensorSelectionMode>({0, 1}, binary);
  expect_codes<RandomCensorMode>({0, 1}, binary);
  expect_codes<ScanMode>({0, 1}, binary);
  expect_codes<SectioningMode>({0, 1}, binary);
  expect_codes<MlModelSourceKind>({0, 1}, binary);
}

TEST(EnumCodes, ExactRejectionTexts) {
  EXPECT_EQ(enum_from_code<CensorFontSlant>(2).error(), "invalid value: 2, expected 0 or 1");
  EXPECT_EQ(enum_from_code<CensorKind>(10).error(),
            "invalid value: 10, expected one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12");
  // Random is a censor kind but no weighted kind.
  EXPECT_TRUE(enum_from_code<CensorKind>(11).has_value());
  EXPECT_EQ(enum_from_code<WeightedCensorKind>(11).error(),
            "invalid value: 11, expected one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 12");
}

TEST(EnumCodes, ContentKindFromDetection) {
  EXPECT_EQ(content_kind_from_u32(25).value(), ContentKind::Hand);
  EXPECT_EQ(content_kind_from_u32(0).value(), ContentKind::Tummy);
  // Cut down to 8 bits, 256 would be 0 and pass as Tummy, so the range has to be checked on the
  // full number.
  for (std::uint32_t bad : {26u, 256u, 0xFFFFFFFFu})
    EXPECT_EQ(content_kind_from_u32(bad).error(), "Invalid content kind repr");
}

TEST(TextTags, NamesAreCaseSensitive) {
  // The result is the position in the name table, counted from 0. The error quotes the names in
  // table order, with "or" between two and "one of" before a longer list.
  EXPECT_EQ(variant_index_from_name("automatic", kColorFillTagNames).value(), 1u);
  EXPECT_EQ(variant_index_from_name("Solid", kColorFillTagNames).error(),
            "unknown variant `Solid`, expected `solid` or `automatic`");
  EXPECT_EQ(variant_index_from_name("updateCensorFonts", kIncomingMessageTagNames).value(), 3u);
  EXPECT_EQ(variant_index_from_name("x", kIncomingMessageTagNames).error(),
            "unknown variant `x`, expected one of `setCensorConfig`, `updateCensorStickerPacks`, "
            "`updateCensorCaptionPacks`, `updateCensorFonts`");
  const std::string_view one[] = {"only"};
  EXPECT_EQ(unknown_variant_text("y", one), "unknown variant `y`, expected `only`");
}

TEST(FieldTexts, MissingFieldAndInvalidLength) {
  EXPECT_EQ(missing_field_text("shape"), "missing field `shape`");
  // The number is printed as it stands, even 0, and the second argument follows "expected"
  // unchanged.
  EXPECT_EQ(invalid_length_text(0, "struct Font with 2 elements"),
            "invalid length 0, expected struct Font with 2 elements");
}

}  // namespace
}  // namespace tessaly::config
