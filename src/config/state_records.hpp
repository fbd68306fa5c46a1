/*
 * Gathers the settings groups into the one state that is saved, and gives that state a partial
 * twin that carries a change. Both forms share one field list, so a change uses the same wire keys
 * as the state it applies to. In the partial form an absent member means that the group is not
 * part of the change, while a present one is either merged or taken whole, depending on its type.
 * A third record collects default values for the settings groups and for the smaller records they
 * are built from.
 */
#pragma once

// The persisted state, its partial form (a change to apply) and the record of every default.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "config/censor_records.hpp"
#include "config/field_table.hpp"
#include "config/scan_records.hpp"
#include "config/settings_records.hpp"

namespace tessaly::config {

// The groups are held by value, so copying a state copies everything in it, the model table
// included, and equality compares it all in depth. Float members compare by value, so a state
// containing a NaN is not equal even to its own copy.
struct PersistentState {
  CensorConfig censor_config;
  ScanConfig scan_config;
  KeybindsConfig keybinds_config;
  DebugConfig debug_config;
  InstancesConfig instances_config;
  // The partial type is used even in the full state, since a window that was never moved or
  // resized has no geometry to save.
  PartialWindowCoords main_window_coords;
  std::string version;  // of the application that first built the state
  friend bool operator==(const PersistentState&, const PersistentState&) = default;
};
// `PersistentState`'s fields in order, for the record and for its partial form (same member names).
template <class R>
constexpr auto persistent_state_fields() {
  // Instantiated once for each form, so a name listed here must exist in both structs or the build
  // fails. The reverse is not caught: a member added to the structs but not listed here compiles,
  // yet stays invisible to table-driven code.
  return std::tuple{field("censorConfig", &R::censor_config),
                    field("scanConfig", &R::scan_config),
                    field("keybindsConfig", &R::keybinds_config),
                    field("debugConfig", &R::debug_config),
                    field("instancesConfig", &R::instances_config),
                    field("mainWindowCoords", &R::main_window_coords),
                    field("version", &R::version)};
}
template <>
struct RecordTable<PersistentState> {
  using R = PersistentState;
  static constexpr std::string_view kName = "PersistentState";
  static constexpr auto kFields = persistent_state_fields<R>();
};

// Holds exactly the members that changed. Hot keys, debug and instance settings replace the current ones
// whole; the two configurations are merged member by member.
struct PartialPersistentState {
  // Absence nests. To change just the number of section columns to 3, scan_config, its sectioning
  // and the columns in it are present, and every other member stays empty. The model table inside
  // is the exception, as it is replaced as a whole.
  std::optional<PartialCensorConfig> censor_config;
  std::optional<PartialScanConfig> scan_config;
  // Holds the full record, so start from the current settings when changing one hot key. A fresh
  // KeybindsConfig with just `screenshot` set would leave the other two actions unbound.
  std::optional<KeybindsConfig> keybinds_config;
  std::optional<DebugConfig> debug_config;
  std::optional<InstancesConfig> instances_config;
  // Two levels of absence: an empty outer optional means the change says nothing about the window,
  // while an empty x inside a present record is a value of PartialWindowCoords itself.
  std::optional<PartialWindowCoords> main_window_coords;
  std::optional<std::string> version;
  friend bool operator==(const PartialPersistentState&, const PartialPersistentState&) = default;
};
template <>
struct RecordTable<PartialPersistentState> {
  using R = PartialPersistentState;
  static constexpr std::string_view kName = "PartialPersistentState";
  // Marks the record as a partial form. The field list is the same as the full state's, so this
  // flag, the name and the optional members are what set the two tables apart.
  static constexpr bool kPartial = true;
  static constexpr auto kFields = persistent_state_fields<R>();
};

// A default for every record the user can create or reset; the page's `get_default_configs` answer.
// Every member is a copy of its own.
struct DefaultConfigs {
  // A plain DefaultConfigs{} carries just the initialisers of the records themselves, such as a
  // scan rate limit of 0, so the defaults to offer have to be filled in by the code that builds
  // it.
  CensorAreaConfig censor_area_config;
  CensorSimpleAreaConfig censor_simple_area_config;
  CensorAreaJoiningConfig censor_area_joining_config;
  CensorSimpleAreaJoiningConfig censor_simple_area_joining_config;
  CensorStrokeConfig censor_stroke_config;
  CensorShadowConfig censor_shadow_config;
  CensorWallOfTextConfig censor_wall_of_text_config;
  CensorCaptionConfig censor_caption_config;
  BarCensorEffectConfig bar_censor_effect_config;
  BarCensorConfig bar_censor_config;
  PixelCensorEffectConfig pixel_censor_effect_config;
  PixelCensorConfig pixel_censor_config;
  BlurCensorEffectConfig blur_censor_effect_config;
  BlurCensorConfig blur_censor_config;
  NoiseCensorEffectConfig noise_censor_effect_config;
  NoiseCensorConfig noise_censor_config;
  TriangleCensorEffectConfig triangle_censor_effect_config;
  TriangleCensorConfig triangle_censor_config;
  BoxCensorEffectConfig box_censor_effect_config;
  BoxCensorConfig box_censor_config;
  GlitchCensorEffectConfig glitch_censor_effect_config;
  GlitchCensorConfig glitch_censor_config;
  StickerCensorEffectConfig sticker_censor_effect_config;
  StickerCensorConfig sticker_censor_config;
  SobelCensorEffectConfig sobel_censor_effect_config;
  SobelCensorConfig sobel_censor_config;
  SplatterCensorEffectConfig splatter_censor_effect_config;
  SplatterCensorConfig splatter_censor_config;
  // Has no effect record beside it, unlike the bar, pixel, blur and other censor types above.
  RandomCensorConfig random_censor_config;
  InstancesConfig instances_config;
  CensorConfig censor_config;
  // Carries no id, because models are keyed from outside: the id is chosen when the copy goes into
  // the table through insert_ml_model.
  MlModel ml_model;  // the template of a model the user adds
  // The full record and not the partial one, so it includes a model table and an active model id,
  // which have to agree with each other.
  ScanConfig scan_config;
  KeybindsConfig keybinds_config;
  DebugConfig debug_config;
  friend bool operator==(const DefaultConfigs&, const DefaultConfigs&) = default;
};
template <>
struct RecordTable<DefaultConfigs> {
  using R = DefaultConfigs;
  static constexpr std::string_view kName = "DefaultConfigs";
  // Window geometry and version have no entry, so resetting from this record offers no value for
  // them. The keys of the settings groups match those in persistent_state_fields, for example
  // "scanConfig"; keep the two lists in step when renaming one.
  static constexpr auto kFields =
      std::tuple{field("censorAreaConfig", &R::censor_area_config),
                 field("censorSimpleAreaConfig", &R::censor_simple_area_config),
                 field("censorAreaJoiningConfig", &R::censor_area_joining_config),
                 field("censorSimpleAreaJoiningConfig", &R::censor_simple_area_joining_config),
                 field("censorStrokeConfig", &R::censor_stroke_config),
                 field("censorShadowConfig", &R::censor_shadow_config),
                 field("censorWallOfTextConfig", &R::censor_wall_of_text_config),
                 field("censorCaptionConfig", &R::censor_caption_config),
                 field("barCensorEffectConfig", &R::bar_censor_effect_config),
                 field("barCensorConfig", &R::bar_censor_config),
                 field("pixelCensorEffectConfig", &R::pixel_censor_effect_config),
                 field("pixelCensorConfig", &R::pixel_censor_config),
                 field("blurCensorEffectConfig", &R::blur_censor_effect_config),
                 field("blurCensorConfig", &R::blur_censor_config),
                 field("noiseCensorEffectConfig", &R::noise_censor_effect_config),
                 field("noiseCensorConfig", &R::noise_censor_config),
                 field("triangleCensorEffectConfig", &R::triangle_censor_effect_config),
                 field("triangleCensorConfig", &R::triangle_censor_config),
                 field("boxCensorEffectConfig", &R::box_censor_effect_config),
                 field("boxCensorConfig", &R::box_censor_config),
                 field("glitchCensorEffectConfig", &R::glitch_censor_effect_config),
                 field("glitchCensorConfig", &R::glitch_censor_config),
                 field("stickerCensorEffectConfig", &R::sticker_censor_effect_config),
                 field("stickerCensorConfig", &R::sticker_censor_config),
                 field("sobelCensorEffectConfig", &R::sobel_censor_effect_config),
                 field("sobelCensorConfig", &R::sobel_censor_config),
                 field("splatterCensorEffectConfig", &R::splatter_censor_effect_config),
                 field("splatterCensorConfig", &R::splatter_censor_config),
                 field("randomCensorConfig", &R::random_censor_config),
                 field("instancesConfig", &R::instances_config),
                 field("censorConfig", &R::censor_config),
                 field("mlModel", &R::ml_model),
                 field("scanConfig", &R::scan_config),
                 field("keybindsConfig", &R::keybinds_config),
                 field("debugConfig", &R::debug_config)};
};

}  // namespace tessaly::config
