#pragma once

// The enumerations of the configuration model. Each travels as its 8-bit code (state file, local API,
// page JSON); names never do. Codes are fixed, gaps included.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessaly::config {

// Each enumeration is declared once, as (name, code) pairs in ascending code order, which give both the
// enumerators and the list of its valid codes (`EnumCodes<E>`).
template <class E>
struct EnumCodes;

#define TESSALY_ENUM_PARENS ()
#define TESSALY_ENUM_EXPAND(...) TESSALY_ENUM_EXPAND3(TESSALY_ENUM_EXPAND3(TESSALY_ENUM_EXPAND3(__VA_ARGS__)))
#define TESSALY_ENUM_EXPAND3(...) TESSALY_ENUM_EXPAND2(TESSALY_ENUM_EXPAND2(TESSALY_ENUM_EXPAND2(__VA_ARGS__)))
#define TESSALY_ENUM_EXPAND2(...) TESSALY_ENUM_EXPAND1(TESSALY_ENUM_EXPAND1(TESSALY_ENUM_EXPAND1(__VA_ARGS__)))
#define TESSALY_ENUM_EXPAND1(...) __VA_ARGS__
#define TESSALY_ENUM_FOR_EACH(macro, ...) \
  __VA_OPT__(TESSALY_ENUM_EXPAND(TESSALY_ENUM_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define TESSALY_ENUM_FOR_EACH_STEP(macro, pair, ...) \
  macro pair __VA_OPT__(TESSALY_ENUM_FOR_EACH_AGAIN TESSALY_ENUM_PARENS(macro, __VA_ARGS__))
#define TESSALY_ENUM_FOR_EACH_AGAIN() TESSALY_ENUM_FOR_EACH_STEP
#define TESSALY_ENUMERATOR(name, code) name = code,
#define TESSALY_ENUM_CODE(name, code) code,
#define TESSALY_CODED_ENUM(E, ...)                                                                   \
  enum class E : std::uint8_t { TESSALY_ENUM_FOR_EACH(TESSALY_ENUMERATOR, __VA_ARGS__) };            \
  template <>                                                                                        \
  struct EnumCodes<E> {                                                                              \
    static constexpr std::uint8_t kList[] = {TESSALY_ENUM_FOR_EACH(TESSALY_ENUM_CODE, __VA_ARGS__)}; \
    static constexpr std::span<const std::uint8_t> codes() { return kList; }                         \
  };

TESSALY_CODED_ENUM(ContentKind, (Tummy, 0), (TummyCovered, 1), (Buttocks, 2), (ButtocksCovered, 3), (FemaleBreast, 4),
                   (FemaleBreastCovered, 5), (FemaleGenitals, 6), (FemaleGenitalsCovered, 7), (MaleGenitalsCovered, 8),
                   (MaleGenitals, 9), (MaleBreast, 10), (MaleBreastCovered, 11), (FemaleFace, 12), (MaleFace, 13),
                   (FootCovered, 14), (Foot, 15), (ArmpitCovered, 16), (Armpit, 17), (AnusCovered, 18), (Anus, 19),
                   (Eye, 20), (Mouth, 21), (NippleCovered, 22), (Nipple, 23), (HandCovered, 24), (Hand, 25))
TESSALY_CODED_ENUM(CensorKind, (Pixel, 1), (Blur, 2), (Bar, 3), (Triangle, 4), (Box, 5), (Glitch, 6), (Sticker, 7),
                   (Sobel, 8), (Splatter, 9), (Random, 11), (Noise, 12))
// The kinds a random pick can choose: every censor kind but random.
TESSALY_CODED_ENUM(WeightedCensorKind, (Pixel, 1), (Blur, 2), (Bar, 3), (Triangle, 4), (Box, 5), (Glitch, 6),
                   (Sticker, 7), (Sobel, 8), (Splatter, 9), (Noise, 12))
TESSALY_CODED_ENUM(CensorSelectionMode, (Regular, 0), (Inverse, 1))
TESSALY_CODED_ENUM(RandomCensorMode, (Random, 0), (SuperRandom, 1))
TESSALY_CODED_ENUM(CensorAreaShape, (Rectangle, 0), (Circle, 1), (Ellipse, 2), (Heart, 3), (Line, 4))
TESSALY_CODED_ENUM(CensorFontWeight, (Light, 0), (Normal, 1), (Bold, 2))
TESSALY_CODED_ENUM(CensorFontSlant, (Upright, 0), (Italic, 1))
TESSALY_CODED_ENUM(WallOfTextDrawMode, (Single, 0), (Multiple, 1), (All, 2))
TESSALY_CODED_ENUM(StickerDrawMode, (PerBodyPart, 0), (PerDetection, 1))
TESSALY_CODED_ENUM(BarCensorEffectType, (Paint, 0), (Erase, 1))
TESSALY_CODED_ENUM(PixelCensorEffectType, (Mosaic, 0), (Hexagon, 1), (Glitch, 2), (Halftone, 3))
TESSALY_CODED_ENUM(PixelSamplingMode, (Accurate, 0), (Quick, 1))
TESSALY_CODED_ENUM(PixelColorMode, (Cmyk, 0), (Simple, 1))
TESSALY_CODED_ENUM(BlurCensorEffectType, (Gaussian, 0), (Diffusion, 1))
TESSALY_CODED_ENUM(TriangleLineJoin, (Miter, 0), (Round, 1), (Bevel, 2))
TESSALY_CODED_ENUM(GlitchCensorEffectType, (Chromatic, 0), (Panels, 1))
TESSALY_CODED_ENUM(ScanMode, (Sync, 0), (Async, 1))
TESSALY_CODED_ENUM(SectioningMode, (Fixed, 0), (Adaptive, 1))
TESSALY_CODED_ENUM(ExecutionProvider, (TensorRTRTX, 0), (CUDA, 1), (DirectML, 2))
TESSALY_CODED_ENUM(MlModelSourceKind, (File, 0), (Url, 1))

#undef TESSALY_CODED_ENUM
#undef TESSALY_ENUM_CODE
#undef TESSALY_ENUMERATOR
#undef TESSALY_ENUM_FOR_EACH_AGAIN
#undef TESSALY_ENUM_FOR_EACH_STEP
#undef TESSALY_ENUM_FOR_EACH
#undef TESSALY_ENUM_EXPAND1
#undef TESSALY_ENUM_EXPAND2
#undef TESSALY_ENUM_EXPAND3
#undef TESSALY_ENUM_EXPAND
#undef TESSALY_ENUM_PARENS

template <class E>
concept CodedEnum = requires {
  EnumCodes<E>::codes();
};

template <CodedEnum E>
constexpr std::uint8_t enum_code(E value) {
  return static_cast<std::uint8_t>(value);
}

template <CodedEnum E>
constexpr bool is_enum_code(std::uint8_t code) {
  for (std::uint8_t c : EnumCodes<E>::codes())
    if (c == code) return true;
  return false;
}

// "invalid value: n, expected 0 or 1" for two codes; "invalid value: n, expected one of: a, b, c" otherwise.
std::string invalid_code_text(std::uint64_t number, std::span<const std::uint8_t> codes);

// Checks a code already read as an 8-bit number; the error is the invalid-code text.
template <CodedEnum E>
std::expected<E, std::string> enum_from_code(std::uint8_t code) {
  if (!is_enum_code<E>(code)) return std::unexpected(invalid_code_text(code, EnumCodes<E>::codes()));
  return static_cast<E>(code);
}

// A detection's content kind arrives in 32 bits.
std::expected<ContentKind, std::string> content_kind_from_u32(std::uint32_t value);

// The variant names of the two tagged values, in variant index order; the names are case-sensitive.
inline constexpr std::array<std::string_view, 2> kColorFillTagNames = {"solid", "automatic"};
inline constexpr std::array<std::string_view, 4> kIncomingMessageTagNames = {
    "setCensorConfig", "updateCensorStickerPacks", "updateCensorCaptionPacks", "updateCensorFonts"};

// The index of `name` in `names`, or the unknown-name text.
std::expected<std::size_t, std::string> variant_index_from_name(std::string_view name,
                                                                std::span<const std::string_view> names);

// "missing field `name`"
std::string missing_field_text(std::string_view field);
// "unknown variant `x`, expected `a` or `b`" and its one- and many-name forms.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> expected);
// "invalid length n, expected <what>", e.g. what = "struct Font with 2 elements".
std::string invalid_length_text(std::uint64_t length, std::string_view expected);

}  // namespace tessaly::config
