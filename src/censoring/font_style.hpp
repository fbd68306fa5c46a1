#pragma once

// The typeface style a text of the configuration asks for.

#include "canvas/typeface.hpp"
#include "config/enums.hpp"

namespace tessaly::censoring {

// Light 300, normal 400, bold 700; normal width; upright or italic.
constexpr canvas::FontStyle font_style_for(config::CensorFontWeight weight, config::CensorFontSlant slant) {
  std::int32_t w = 400;
  if (weight == config::CensorFontWeight::Light) w = 300;
  if (weight == config::CensorFontWeight::Bold) w = 700;
  return {w, 5, slant == config::CensorFontSlant::Italic ? canvas::FontSlant::Italic : canvas::FontSlant::Upright};
}

}  // namespace tessaly::censoring
