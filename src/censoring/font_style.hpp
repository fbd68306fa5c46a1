#pragma once

// The typeface style a text of the configuration asks for, and the shadow of its letters.

#include <optional>
#include <variant>

#include "canvas/typeface.hpp"
#include "config/censor_records.hpp"
#include "config/enums.hpp"

namespace tessaly::censoring {

// Light 300, normal 400, bold 700; normal width; upright or italic.
constexpr canvas::FontStyle font_style_for(config::CensorFontWeight weight, config::CensorFontSlant slant) {
  std::int32_t w = 400;
  if (weight == config::CensorFontWeight::Light) w = 300;
  if (weight == config::CensorFontWeight::Bold) w = 700;
  return {w, 5, slant == config::CensorFontSlant::Italic ? canvas::FontSlant::Italic : canvas::FontSlant::Upright};
}

// Letters cast a shadow only in a solid colour; its sizes are scaled to the surface.
inline std::optional<config::CensorShadowConfig> letter_shadow(const config::SolidOrAutomaticColor& color,
                                                               const config::CensorShadowConfig& shadow, float scale) {
  if (!std::holds_alternative<config::Color>(color)) return std::nullopt;
  return config::CensorShadowConfig{shadow.size * scale, shadow.color, shadow.offset_x * scale, shadow.offset_y * scale,
                                    shadow.blur * scale};
}

}  // namespace tessaly::censoring
