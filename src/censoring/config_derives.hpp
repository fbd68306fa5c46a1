#pragma once

// Data derived once per censor configuration: for every selection and every concrete kind whose
// configuration carries a caption, the caption candidates of the enabled packs, measured and broken
// into lines. Measuring here keeps text layout out of the per-frame work.
// Thread rule: built, read and released on the paint thread only (the layouts' counts are not shared).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "canvas/font_registry.hpp"
#include "censoring/decorations.hpp"
#include "config/censor_records.hpp"
#include "config/pack_records.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

// One slot per concrete kind, in the order of the kinds' numbers: pixel, blur, bar, triangle, box,
// glitch, sticker, sobel, splatter, noise. Random has none.
inline constexpr std::size_t kConfigDeriveSlots = 10;

// The slot of a kind; nullopt for random.
std::optional<std::size_t> config_derive_slot(config::CensorKind kind);

struct ConfigDerives {
  std::array<std::optional<CaptionDerive>, kConfigDeriveSlots> slots;

  // The caption candidates of a kind; null when it has none (or is random).
  const CaptionDerive* find(config::CensorKind kind) const;
};

// Keyed by the selection's position written in decimal ("0", "1", ...).
using ConfigDerivesMap = std::unordered_map<std::string, ConfigDerives>;

// The caption settings of a selection's ten kinds in slot order; null where the kind has no
// configuration or its configuration no caption, and always for glitch, which has no caption.
using SelectionCaptions = std::array<const config::CensorCaptionConfig*, kConfigDeriveSlots>;
SelectionCaptions selection_captions(const config::CensorSelection& selection);

// The derives of one selection. An enabled pack name that no loaded pack has, or a family that no
// typeface has, only leaves fewer groups (or the fallback typeface). A caption entry's tag that its
// pack does not declare is ignored; an entry left with no declared tag is filed as untagged.
ConfigDerives new_selection_config_derives(const SelectionCaptions& captions, const canvas::FontRegistry& fonts,
                                           std::span<const config::CaptionPack> caption_packs);

// The derives of every selection. It has no failure of its own; the result lets callers handle one
// like any other.
Result<ConfigDerivesMap, GeneralError> new_config_derives(const canvas::FontRegistry& fonts,
                                                          std::span<const config::CensorSelection> selections,
                                                          std::span<const config::CaptionPack> caption_packs);

}  // namespace tessaly::censoring
