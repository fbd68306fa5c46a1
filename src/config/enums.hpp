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

enum class ContentKind : std::uint8_t {
  Tummy = 0,
  TummyCovered = 1,
  Buttocks = 2,
  ButtocksCovered = 3,
  FemaleBreast = 4,
  FemaleBreastCovered = 5,
  FemaleGenitals = 6,
  FemaleGenitalsCovered = 7,
  MaleGenitalsCovered = 8,
  MaleGenitals = 9,
  MaleBreast = 10,
  MaleBreastCovered = 11,
  FemaleFace = 12,
  MaleFace = 13,
  FootCovered = 14,
  Foot = 15,
  ArmpitCovered = 16,
  Armpit = 17,
  AnusCovered = 18,
  Anus = 19,
  Eye = 20,
  Mouth = 21,
  NippleCovered = 22,
  Nipple = 23,
  HandCovered = 24,
  Hand = 25,
};

enum class CensorKind : std::uint8_t {
  Pixel = 1,
  Blur = 2,
  Bar = 3,
  Triangle = 4,
  Box = 5,
  Glitch = 6,
  Sticker = 7,
  Sobel = 8,
  Splatter = 9,
  Random = 11,
  Noise = 12,
};

// The kinds a random pick can choose: every censor kind but random.
enum class WeightedCensorKind : std::uint8_t {
  Pixel = 1,
  Blur = 2,
  Bar = 3,
  Triangle = 4,
  Box = 5,
  Glitch = 6,
  Sticker = 7,
  Sobel = 8,
  Splatter = 9,
  Noise = 12,
};

enum class CensorSelectionMode : std::uint8_t { Regular = 0, Inverse = 1 };
enum class RandomCensorMode : std::uint8_t { Random = 0, SuperRandom = 1 };
enum class CensorAreaShape : std::uint8_t { Rectangle = 0, Circle = 1, Ellipse = 2, Heart = 3, Line = 4 };
enum class CensorFontWeight : std::uint8_t { Light = 0, Normal = 1, Bold = 2 };
enum class CensorFontSlant : std::uint8_t { Upright = 0, Italic = 1 };
enum class WallOfTextDrawMode : std::uint8_t { Single = 0, Multiple = 1, All = 2 };
enum class StickerDrawMode : std::uint8_t { PerBodyPart = 0, PerDetection = 1 };
enum class BarCensorEffectType : std::uint8_t { Paint = 0, Erase = 1 };
enum class PixelCensorEffectType : std::uint8_t { Mosaic = 0, Hexagon = 1, Glitch = 2, Halftone = 3 };
enum class PixelSamplingMode : std::uint8_t { Accurate = 0, Quick = 1 };
enum class PixelColorMode : std::uint8_t { Cmyk = 0, Simple = 1 };
enum class BlurCensorEffectType : std::uint8_t { Gaussian = 0, Diffusion = 1 };
enum class TriangleLineJoin : std::uint8_t { Miter = 0, Round = 1, Bevel = 2 };
enum class GlitchCensorEffectType : std::uint8_t { Chromatic = 0, Panels = 1 };
enum class ScanMode : std::uint8_t { Sync = 0, Async = 1 };
enum class SectioningMode : std::uint8_t { Fixed = 0, Adaptive = 1 };
enum class ExecutionProvider : std::uint8_t { TensorRTRTX = 0, CUDA = 1, DirectML = 2 };
enum class MlModelSourceKind : std::uint8_t { File = 0, Url = 1 };

// The valid codes of each enumeration, ascending.
template <class E>
struct EnumCodes;

#define TESSALY_ENUM_CODES(E, ...)                                     \
  template <>                                                          \
  struct EnumCodes<E> {                                                \
    static constexpr std::uint8_t kList[] = {__VA_ARGS__};            \
    static constexpr std::span<const std::uint8_t> codes() { return kList; } \
  };

TESSALY_ENUM_CODES(ContentKind, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                   24, 25)
TESSALY_ENUM_CODES(CensorKind, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12)
TESSALY_ENUM_CODES(WeightedCensorKind, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12)
TESSALY_ENUM_CODES(CensorSelectionMode, 0, 1)
TESSALY_ENUM_CODES(RandomCensorMode, 0, 1)
TESSALY_ENUM_CODES(CensorAreaShape, 0, 1, 2, 3, 4)
TESSALY_ENUM_CODES(CensorFontWeight, 0, 1, 2)
TESSALY_ENUM_CODES(CensorFontSlant, 0, 1)
TESSALY_ENUM_CODES(WallOfTextDrawMode, 0, 1, 2)
TESSALY_ENUM_CODES(StickerDrawMode, 0, 1)
TESSALY_ENUM_CODES(BarCensorEffectType, 0, 1)
TESSALY_ENUM_CODES(PixelCensorEffectType, 0, 1, 2, 3)
TESSALY_ENUM_CODES(PixelSamplingMode, 0, 1)
TESSALY_ENUM_CODES(PixelColorMode, 0, 1)
TESSALY_ENUM_CODES(BlurCensorEffectType, 0, 1)
TESSALY_ENUM_CODES(TriangleLineJoin, 0, 1, 2)
TESSALY_ENUM_CODES(GlitchCensorEffectType, 0, 1)
TESSALY_ENUM_CODES(ScanMode, 0, 1)
TESSALY_ENUM_CODES(SectioningMode, 0, 1)
TESSALY_ENUM_CODES(ExecutionProvider, 0, 1, 2)
TESSALY_ENUM_CODES(MlModelSourceKind, 0, 1)
#undef TESSALY_ENUM_CODES

template <class E>
concept CodedEnum = requires { EnumCodes<E>::codes(); };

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

// The two alternatives that travel as text names; the names are case-sensitive.
enum class ColorFillTag : std::uint8_t { Solid = 0, Automatic = 1 };
enum class IncomingMessageTag : std::uint8_t {
  SetCensorConfig = 0,
  UpdateCensorStickerPacks = 1,
  UpdateCensorCaptionPacks = 2,
  UpdateCensorFonts = 3,
};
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
