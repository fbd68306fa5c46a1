#pragma once

// Colours: a plain colour, a fill that is a colour or is taken from the picture, and gradients.
// Outside memory a colour is always its text form ("#RRGGBB" or "#RRGGBBAA").

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "config/enums.hpp"
#include "config/field_table.hpp"

namespace tessaly::config {

// 0xAARRGGBB, the layout the drawing layer takes unchanged. Not premultiplied.
struct Color {
  std::uint32_t argb = 0xFF000000;

  constexpr Color() = default;
  constexpr explicit Color(std::uint32_t value) : argb(value) {}
  static constexpr Color from_argb(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color((std::uint32_t{a} << 24) | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b);
  }

  constexpr std::uint8_t alpha() const { return static_cast<std::uint8_t>(argb >> 24); }
  constexpr std::uint8_t red() const { return static_cast<std::uint8_t>(argb >> 16); }
  constexpr std::uint8_t green() const { return static_cast<std::uint8_t>(argb >> 8); }
  constexpr std::uint8_t blue() const { return static_cast<std::uint8_t>(argb); }

  friend constexpr bool operator==(Color, Color) = default;
};

inline constexpr Color kOpaqueBlack{0xFF000000};

// "#RRGGBB", or "#RRGGBBAA" when alpha is not 255; upper-case digits.
std::string color_to_hex_string(Color color);

// Reads "#RRGGBB", "#RRGGBBAA", "rgb(r, g, b)" and "rgba(r, g, b, a)"; anything else is opaque black.
// Prefixes are case-sensitive and the text is not trimmed.
Color parse_color(std::string_view text);

// The colour of an automatic fill is taken from the picture; only its opacity is configured.
struct AutomaticColor {
  float alpha = 0.0F;
  friend bool operator==(const AutomaticColor&, const AutomaticColor&) = default;
};
template <>
struct RecordTable<AutomaticColor> {
  static constexpr std::string_view kName = "AutomaticColor";
  static constexpr auto kFields = std::tuple{field("alpha", &AutomaticColor::alpha)};
};

// Alternatives in tag order: "solid", then "automatic".
using SolidOrAutomaticColor = std::variant<Color, AutomaticColor>;
template <>
struct TaggedTable<SolidOrAutomaticColor> {
  static constexpr std::string_view kName = "SolidOrAutomaticColor";
  static constexpr std::string_view kTagKey = "tag";
  static constexpr std::string_view kContentKey = "content";
  static constexpr auto kVariantNames = kColorFillTagNames;
};

struct GradientColorStop {
  Color color;
  float position = 0.0F;
  friend bool operator==(const GradientColorStop&, const GradientColorStop&) = default;
};
template <>
struct RecordTable<GradientColorStop> {
  static constexpr std::string_view kName = "GradientColorStop";
  static constexpr auto kFields =
      std::tuple{field("color", &GradientColorStop::color), field("position", &GradientColorStop::position)};
};

// Stops stay in their stored order; nothing sorts or checks them.
struct GradientColor {
  std::vector<GradientColorStop> stops;
  friend bool operator==(const GradientColor&, const GradientColor&) = default;
};
template <>
struct RecordTable<GradientColor> {
  static constexpr std::string_view kName = "GradientColor";
  static constexpr auto kFields = std::tuple{field("stops", &GradientColor::stops)};
};

}  // namespace tessaly::config
