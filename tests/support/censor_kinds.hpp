#pragma once

// Every censor kind (with the variants of an effect that read other numbers) over the real defaults, with or
// without every decoration it has, and every number of its settings found by walking the settings records:
// shared by the tables of the censoring tests and the bench over the ranges' ends.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "censoring/censoring_context.hpp"
#include "censoring/float_cast.hpp"
#include "censoring/setting_ranges.hpp"
#include "censoring/sticker.hpp"
#include "config/numeric_fields.hpp"
#include "state/default_state.hpp"

namespace tessaly::testing {

struct CensorKindCase {
  const char* name;
  int code;
  config::PixelCensorEffectType pixel_type = config::PixelCensorEffectType::Mosaic;
  config::GlitchCensorEffectType glitch_type = config::GlitchCensorEffectType::Chromatic;
  config::BlurCensorEffectType blur_type = config::BlurCensorEffectType::Gaussian;
};
inline const CensorKindCase kCensorKinds[] = {{"bar", 3},
                                              {"mosaic", 1},
                                              {"hexagon", 1, config::PixelCensorEffectType::Hexagon},
                                              {"pixel_glitch", 1, config::PixelCensorEffectType::Glitch},
                                              {"halftone", 1, config::PixelCensorEffectType::Halftone},
                                              {"blur", 2},
                                              {"diffusion", 2, {}, {}, config::BlurCensorEffectType::Diffusion},
                                              {"noise", 12},
                                              {"triangle", 4},
                                              {"box", 5},
                                              {"chromatic", 6},
                                              {"panels", 6, {}, config::GlitchCensorEffectType::Panels},
                                              {"sticker", 7},
                                              {"sobel", 8},
                                              {"splatter", 9}};

// The kind's configuration of the configuration's first selection: its own, made from the kind's default
// where it has none (a caption is drawn only from a selection's own configuration).
template <class T, class F>
void own_config(std::optional<T>& own, const T& fallback, F&& f) {
  if (!own) own = fallback;
  f(*own);
}

template <class F>
void with_kind_config(censoring::RendererCensorConfig& c, int code, F&& f) {
  config::CensorSelection& s = c.censor_selections.at(0);
  switch (code) {
    case 3:
      return own_config(s.bar_censor_config, c.default_bar_censor_config, f);
    case 1:
      return own_config(s.pixel_censor_config, c.default_pixel_censor_config, f);
    case 2:
      return own_config(s.blur_censor_config, c.default_blur_censor_config, f);
    case 12:
      return own_config(s.noise_censor_config, c.default_noise_censor_config, f);
    case 4:
      return own_config(s.triangle_censor_config, c.default_triangle_censor_config, f);
    case 5:
      return own_config(s.box_censor_config, c.default_box_censor_config, f);
    case 6:
      return own_config(s.glitch_censor_config, c.default_glitch_censor_config, f);
    case 7:
      return own_config(s.sticker_censor_config, c.default_sticker_censor_config, f);
    case 8:
      return own_config(s.sobel_censor_config, c.default_sobel_censor_config, f);
    case 9:
      return own_config(s.splatter_censor_config, c.default_splatter_censor_config, f);
    default:
      throw std::invalid_argument("no censor kind " + std::to_string(code));
  }
}

inline config::CensorShadowConfig visible_shadow() {
  return {4.0F, config::parse_color("#000000C0"), 3.0F, 3.0F, 2.0F};
}

// The real defaults' censor configuration, its selections replaced by one regular selection of the kind
// over content kind 4.
inline censoring::RendererCensorConfig defaults_with_selection_of(int code) {
  static const config::CensorConfig defaults = [] {
    auto d = state::default_persistent_state();
    if (!d) throw std::runtime_error("the default state");
    return d->censor_config;
  }();
  config::CensorSelection s;
  s.name = "selection";
  s.censor_kind = config::CensorKind(static_cast<std::uint8_t>(code));
  s.content_kinds = {{config::ContentKind(4), true}};
  s.mode = config::CensorSelectionMode::Regular;
  const config::CensorConfig& d = defaults;
  return {{s},
          d.default_bar_censor_config,
          d.default_pixel_censor_config,
          d.default_blur_censor_config,
          d.default_noise_censor_config,
          d.default_triangle_censor_config,
          d.default_box_censor_config,
          d.default_glitch_censor_config,
          d.default_sticker_censor_config,
          d.default_sobel_censor_config,
          d.default_splatter_censor_config,
          d.default_random_censor_config};
}

// One regular selection of the kind over content kind 4, its effect of the kind's variant, its sticker pack
// "stickers". With decorations: a stroke and a shadow where the kind has them, and a wall of text and a
// caption (pack "table") in automatic colours (so that their alphas are numbers of the settings too, and the
// letters show the frame as it was: the harder case to hide).
inline censoring::RendererCensorConfig kind_base(const CensorKindCase& kind, bool decorated) {
  censoring::RendererCensorConfig c = defaults_with_selection_of(kind.code);
  with_kind_config(c, kind.code, [&](auto& k) {
    if constexpr (requires { k.effect.density; }) k.effect.type = kind.pixel_type;
    if constexpr (requires { k.effect.panels_amount; }) k.effect.type = kind.glitch_type;
    if constexpr (requires { k.effect.sigma; }) k.effect.type = kind.blur_type;
    if constexpr (requires { k.effect.enabled_sources; }) k.effect.enabled_sources = {"stickers"};
    if (!decorated) return;
    if constexpr (requires { k.stroke; }) {
      k.stroke = config::CensorStrokeConfig{2.0F, config::parse_color("#FF00FF")};
      k.shadow = visible_shadow();
    }
    if constexpr (requires { k.wall_of_text; }) {
      config::CensorWallOfTextConfig w;
      w.word_pool = {"Censored", "Hidden"};
      w.size = 2.0F;
      w.gap = 2;
      w.line_height = 1.5F;
      w.line_stagger = 5;
      w.angle = 10.0F;
      w.color = config::AutomaticColor{1.0F};
      w.font_family_name = "Noto Sans";
      w.stroke_size = 1.0F;
      w.stroke_color = config::parse_color("#000000");
      w.shadow = visible_shadow();
      k.wall_of_text = w;
      config::CensorCaptionConfig cap;
      cap.enabled_caption_pack_names = {"table"};
      cap.color = config::AutomaticColor{1.0F};
      cap.font_family_name = "Noto Sans";
      cap.line_height = 1.2F;
      cap.padding = 5.0F;
      cap.stroke_width = 1.0F;
      cap.stroke_color = config::parse_color("#000000");
      cap.shadow = visible_shadow();
      k.caption = cap;
    }
  });
  return c;
}

inline config::CensorKind censor_kind(const CensorKindCase& kind) {
  return config::CensorKind(static_cast<std::uint8_t>(kind.code));
}

template <class T>
T as_field(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    return censoring::saturate_cast<T>(v);
  }
}

// A path as the first element of each list in it has it: "effect.colorPool[0].weight".
inline std::string first_of_lists(std::string path) {
  for (std::size_t at = path.find("[]"); at != std::string::npos; at = path.find("[]", at)) path.insert(at + 1, "0");
  return path;
}

// Sets the number at `path` of the kind's record (a list's first element's); false when there is none.
inline bool set_field(censoring::RendererCensorConfig& c, const CensorKindCase& kind, const std::string& path,
                      double v) {
  bool found = false;
  const std::string first = first_of_lists(path);
  with_kind_config(c, kind.code, [&](auto& k) {
    config::for_each_number(k, [&](const std::string& p, auto& number) {
      if (p != first) return;
      number = as_field<std::remove_cvref_t<decltype(number)>>(v);
      found = true;
    });
  });
  return found;
}

// Each number's path (list positions as "[]", once) and whether it is a float, an i32 or a u32.
enum class NumberType { F32, I32, U32 };
struct Field {
  std::string path;
  NumberType type;
};

inline std::vector<Field> fields_of(const CensorKindCase& kind, bool decorated) {
  censoring::RendererCensorConfig c = kind_base(kind, decorated);
  std::vector<Field> fields;
  with_kind_config(c, kind.code, [&](const auto& k) {
    config::for_each_number(k, [&](const std::string& p, const auto& number) {
      std::string general = p;
      for (std::size_t open = general.find('['); open != std::string::npos; open = general.find('[', open + 1))
        general.erase(open + 1, general.find(']', open) - open - 1);
      for (const Field& f : fields)
        if (f.path == general) return;
      using T = std::remove_cvref_t<decltype(number)>;
      fields.push_back({general, std::is_floating_point_v<T> ? NumberType::F32
                                 : std::is_signed_v<T>       ? NumberType::I32
                                                             : NumberType::U32});
    });
  });
  return fields;
}

// The ends of a range as the number's type holds them: the least value it holds (just above an open end)
// and the greatest.
inline std::vector<double> range_ends(const censoring::SettingRange& r, NumberType type) {
  std::vector<double> ends;
  if (type == NumberType::F32) {
    constexpr float kMax = std::numeric_limits<float>::max();
    auto low = static_cast<float>(r.low), high = static_cast<float>(r.high);
    if (!r.holds(low)) low = std::nextafter(low, kMax);
    if (!r.holds(high)) high = std::nextafter(high, -kMax);
    ends = {low, high};
  } else {
    const double least = type == NumberType::I32 ? std::numeric_limits<std::int32_t>::min() : 0;
    const double most =
        type == NumberType::I32 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::uint32_t>::max();
    ends = {std::max(least, r.low_open ? std::floor(r.low) + 1 : std::ceil(r.low)), std::min(most, std::floor(r.high))};
  }
  if (ends[0] == ends[1]) ends.pop_back();
  return ends;
}

inline std::string value_text(double v, NumberType type) {
  if (type == NumberType::F32) return censoring::setting_number_text(static_cast<float>(v));
  if (type == NumberType::I32) return censoring::setting_number_text(censoring::saturate_cast<std::int32_t>(v));
  return censoring::setting_number_text(censoring::saturate_cast<std::uint32_t>(v));
}

inline config::CaptionPack table_caption_pack() {
  config::CaptionPack p;
  p.name = "table";
  for (const char* t : {"HIDE", "Not for you"}) p.entries.emplace(t, config::CaptionEntry{t, {4}, 1.0f, {}});
  return p;
}

// The pack "stickers": one 8 × 8 sticker, half green, half magenta, for content kind 4.
inline censoring::LoadedStickerPack table_sticker_pack() {
  std::vector<canvas::Pixel> px(64);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = canvas::argb_to_pixel(i % 8 < 4 ? 0xFF00FF00u : 0xFFFF00FFu);
  censoring::LoadedStickerPack p;
  p.name = "stickers";
  p.stickers.push_back(std::make_shared<const censoring::LoadedSticker>(
      censoring::LoadedSticker{"two", canvas::Image::from_pixels(8, 8, std::move(px)), 8, 8, 1.0f, 1.0f, {}, {4}}));
  return p;
}

}  // namespace tessaly::testing
