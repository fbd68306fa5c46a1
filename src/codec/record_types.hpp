#pragma once

// Every named type of the configuration model (a record, a tagged choice, a wrapper), by the header that
// defines it, as lists for the codecs: each codec instantiates its reader and writer of every listed type
// once, in files of their own (codec/instances/), and declares them extern in the header that callers
// include, so that a caller or a test compiles against declarations instead of the whole tree of records
// below the one it names. A type left out still works; every file that reads or writes it then
// instantiates it again.
//
// Each list calls R(type) for each record (a type with a RecordTable) and V(type) for each other named
// type, with names as seen from inside namespace tessaly. Types holding byte strings have no JSON form and
// are listed apart.

#include "config/records.hpp"  // IWYU pragma: export

#define TESSALY_COLOR_TYPES(R, V)  \
  R(config::AutomaticColor)        \
  V(config::SolidOrAutomaticColor) \
  R(config::GradientColorStop)     \
  R(config::GradientColor)

// Areas and decorations.
#define TESSALY_CENSOR_AREA_TYPES(R, V)    \
  R(config::CensorAreaConfig)              \
  R(config::CensorSimpleAreaConfig)        \
  R(config::CensorAreaJoiningConfig)       \
  R(config::CensorSimpleAreaJoiningConfig) \
  R(config::CensorStrokeConfig)            \
  R(config::CensorShadowConfig)            \
  R(config::CensorWallOfTextConfig)        \
  R(config::CensorCaptionConfig)

// The effect of each censor kind.
#define TESSALY_CENSOR_EFFECT_TYPES(R, V)       \
  R(config::BarCensorEffectConfig)              \
  R(config::PixelCensorEffectConfig)            \
  R(config::BlurCensorEffectConfig)             \
  R(config::NoiseCensorEffectConfig)            \
  R(config::TriangleCensorEffectConfig)         \
  R(config::BoxCensorEffectConfig)              \
  R(config::GlitchCensorEffectConfig)           \
  R(config::StickerCensorEffectConfig)          \
  R(config::SobelCensorEffectConfig)            \
  R(config::SplatterCensorEffectColorPoolEntry) \
  R(config::SplatterCensorEffectConfig)

// The per-kind censor configurations.
#define TESSALY_CENSOR_KIND_TYPES(R, V) \
  R(config::BarCensorConfig)            \
  R(config::PixelCensorConfig)          \
  R(config::BlurCensorConfig)           \
  R(config::NoiseCensorConfig)          \
  R(config::TriangleCensorConfig)       \
  R(config::SobelCensorConfig)          \
  R(config::BoxCensorConfig)            \
  R(config::StickerCensorConfig)        \
  R(config::SplatterCensorConfig)       \
  R(config::GlitchCensorConfig)         \
  R(config::RandomCensorConfig)

// Selections and the whole censor configuration.
#define TESSALY_CENSOR_TYPES(R, V) \
  R(config::CensorSelection)       \
  R(config::CensorSelectionSave)   \
  R(config::CensorConfig)          \
  R(config::PartialCensorConfig)

#define TESSALY_SCAN_TYPES(R, V)              \
  R(config::ScanSectioningConfig)             \
  R(config::ScanObjectFilteringConfig)        \
  R(config::ScanObjectTrackingConfig)         \
  R(config::ScanPerformanceConfig)            \
  R(config::MlModel)                          \
  R(config::ScanConfig)                       \
  R(config::PartialScanSectioningConfig)      \
  R(config::PartialScanObjectFilteringConfig) \
  R(config::PartialScanObjectTrackingConfig)  \
  R(config::PartialScanPerformanceConfig)     \
  R(config::PartialScanConfig)

#define TESSALY_SETTINGS_TYPES(R, V) \
  R(config::KeybindModifiers)        \
  V(config::KeybindKey)              \
  R(config::Keybind)                 \
  R(config::KeybindsConfig)          \
  R(config::DebugConfig)             \
  R(config::InstancesConfig)         \
  R(config::PartialWindowCoords)

#define TESSALY_STATE_TYPES(R, V)   \
  R(config::PersistentState)        \
  R(config::PartialPersistentState) \
  R(config::DefaultConfigs)

#define TESSALY_PACK_TYPES(R, V)     \
  R(config::ParsableFontStyle)       \
  R(config::ParsableTypefaceDetails) \
  R(config::CaptionTag)              \
  R(config::CaptionEntry)            \
  R(config::CaptionPack)

// MessagePack only.
#define TESSALY_BINARY_PACK_TYPES(R, V) \
  R(config::Font)                       \
  R(config::Sticker)                    \
  R(config::StickerPack)

// Every type with a JSON form, and every type.
#define TESSALY_JSON_TYPES(R, V)    \
  TESSALY_COLOR_TYPES(R, V)         \
  TESSALY_CENSOR_AREA_TYPES(R, V)   \
  TESSALY_CENSOR_EFFECT_TYPES(R, V) \
  TESSALY_CENSOR_KIND_TYPES(R, V)   \
  TESSALY_CENSOR_TYPES(R, V)        \
  TESSALY_SCAN_TYPES(R, V)          \
  TESSALY_SETTINGS_TYPES(R, V)      \
  TESSALY_STATE_TYPES(R, V)         \
  TESSALY_PACK_TYPES(R, V)
#define TESSALY_RECORD_TYPES(R, V) \
  TESSALY_JSON_TYPES(R, V)         \
  TESSALY_BINARY_PACK_TYPES(R, V)
