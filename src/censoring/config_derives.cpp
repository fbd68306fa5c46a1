/*
 * Turns the caption settings of each censor selection into ready-to-draw groups of measured
 * captions. new_config_derives walks the selections, selection_captions lays out their per-kind
 * settings by slot, and derive_caption measures the font and groups the entries of the enabled
 * packs by tag. The slot order ties config_derive_slot, selection_captions and ConfigDerives::find
 * together, so it has to change in all of them at once.
 */
#include "censoring/config_derives.hpp"

#include <algorithm>
#include <vector>

#include "censoring/caption_layout.hpp"
#include "censoring/font_style.hpp"

namespace tessaly::censoring {
namespace {

constexpr float kReferenceSize = 227.0f;
constexpr std::size_t kGlitchSlot = 5;

bool declares(const config::CaptionPack& pack, const std::string& tag) { return pack.tags.contains(tag); }

// One slot's measured font and the groups of its enabled packs.
CaptionDerive derive_caption(const config::CensorCaptionConfig& caption, const canvas::FontRegistry& fonts,
                             std::span<const config::CaptionPack> packs) {
  const canvas::Font font(
      fonts.find_typeface(caption.font_family_name, font_style_for(caption.font_weight, caption.font_slant)),
      kReferenceSize);
  const canvas::Rect n = font.measure_text("N").bounds;
  const canvas::Rect ng = font.measure_text("Ng").bounds;
  CaptionDerive derive{.caption_groups = {}, .cap_height = n.bottom - n.top, .text_height = ng.bottom - ng.top};
  const CaptionFontMetrics metrics = caption_font_metrics(font, caption.line_height * derive.text_height);

  // Shared by all enabled packs of this caption: a tag that a later pack also declares collects the
  // entries of both.
  std::unordered_map<std::string, std::vector<PreparedCaption>> by_tag;
  // Packs are taken in the order the configuration names them; a name with no loaded pack is
  // skipped silently.
  for (const std::string& name : caption.enabled_caption_pack_names) {
    const auto pack = std::ranges::find(packs, name, &config::CaptionPack::name);
    if (pack == packs.end()) continue;
    // try_emplace leaves the entries an earlier pack filed under the same tag untouched.
    for (const auto& [tag, _] : pack->tags) by_tag.try_emplace(tag);

    if (pack->tags.empty()) {
      std::vector<PreparedCaption> group;
      group.reserve(pack->entries.size());
      for (const auto& [_, entry] : pack->entries) {
        PreparedCaption p = prepare_caption(entry, font, metrics);
        p.chance = entry.chance;
        group.push_back(std::move(p));
      }
      // A pack without tags forms a single group holding all its entries at their full chance.
      derive.caption_groups.push_back({std::move(group), 1.0f});
      continue;
    }

    std::unordered_map<std::string, std::uint32_t> count;
    std::uint32_t total = 0;
    for (const auto& [_, entry] : pack->entries) {
      PreparedCaption p = prepare_caption(entry, font, metrics);
      // Holds pointers to the tag strings of the entry or the pack, both of which outlive this
      // iteration.
      std::vector<const std::string*> filed;
      for (const std::string& tag : entry.tags) {
        if (!declares(*pack, tag)) continue;  // an undeclared tag is neither counted nor grouped
        filed.push_back(&tag);
        ++count[tag];
        ++total;
      }
      // An entry with no declared tag goes into every group of its pack, yet does not add to the
      // counts that set the weights.
      if (filed.empty()) {
        for (const auto& [tag, _] : pack->tags) filed.push_back(&tag);
      }
      // The chance is split so that an entry filed under several tags does not gain from it: a
      // chance of 1 under two tags becomes 0.5 in each.
      const float share = entry.chance / static_cast<float>(filed.size());
      for (const std::string* tag : filed) {
        PreparedCaption copy = p;  // shares p's layouts
        copy.chance = share;
        by_tag[*tag].push_back(std::move(copy));
      }
    }
    for (const auto& [tag, _] : pack->tags) {
      // A tag's share of all filings in this pack. With 3 filings under one tag and 1 under
      // another, the weights are 0.75 and 0.25; a declared tag without filings counts as 1, here
      // 0.25, and the floor on the total avoids a division by zero.
      const float weight = static_cast<float>(std::max<std::uint32_t>(count[tag], 1)) /
                           static_cast<float>(std::max<std::uint32_t>(total, 1));
      // Copies the entries collected so far. When a later pack declares the same tag, it adds
      // another group with the entries of both, while this one stays as it is.
      derive.caption_groups.push_back({by_tag[tag], weight});
    }
  }
  return derive;
}

}  // namespace

// The result indexes ConfigDerives::slots, so each number must match the position of that kind in
// selection_captions. Random has no slot of its own.
std::optional<std::size_t> config_derive_slot(config::CensorKind kind) {
  switch (kind) {
    case config::CensorKind::Pixel:
      return 0;
    case config::CensorKind::Blur:
      return 1;
    case config::CensorKind::Bar:
      return 2;
    case config::CensorKind::Triangle:
      return 3;
    case config::CensorKind::Box:
      return 4;
    case config::CensorKind::Glitch:
      return kGlitchSlot;
    case config::CensorKind::Sticker:
      return 6;
    case config::CensorKind::Sobel:
      return 7;
    case config::CensorKind::Splatter:
      return 8;
    case config::CensorKind::Noise:
      return 9;
    case config::CensorKind::Random:
      return std::nullopt;
  }
  return std::nullopt;
}

// Null for a kind without a slot and for a slot without captions. The pointer leads into this
// object and lasts no longer than it does.
const CaptionDerive* ConfigDerives::find(config::CensorKind kind) const {
  const std::optional<std::size_t> slot = config_derive_slot(kind);
  if (!slot || !slots[*slot]) return nullptr;
  return &*slots[*slot];
}

// The pointers lead into the selection, which must outlive the result. Null marks a kind that is
// not configured or has no caption.
SelectionCaptions selection_captions(const config::CensorSelection& s) {
  const auto caption = [](const auto& kind_config) -> const config::CensorCaptionConfig* {
    return kind_config && kind_config->caption ? &*kind_config->caption : nullptr;
  };
  return {caption(s.pixel_censor_config),    caption(s.blur_censor_config),  caption(s.bar_censor_config),
          caption(s.triangle_censor_config), caption(s.box_censor_config),   nullptr,
          caption(s.sticker_censor_config),  caption(s.sobel_censor_config), caption(s.splatter_censor_config),
          caption(s.noise_censor_config)};
}

ConfigDerives new_selection_config_derives(const SelectionCaptions& captions, const canvas::FontRegistry& fonts,
                                           std::span<const config::CaptionPack> caption_packs) {
  ConfigDerives derives;
  for (std::size_t slot = 0; slot < kConfigDeriveSlots; ++slot) {
    if (slot == kGlitchSlot || captions[slot] == nullptr) continue;
    derives.slots[slot] = derive_caption(*captions[slot], fonts, caption_packs);
  }
  return derives;
}

Result<ConfigDerivesMap, GeneralError> new_config_derives(const canvas::FontRegistry& fonts,
                                                          std::span<const config::CensorSelection> selections,
                                                          std::span<const config::CaptionPack> caption_packs) {
  ConfigDerivesMap map;
  map.reserve(selections.size());
  for (std::size_t i = 0; i < selections.size(); ++i) {
    // The key is the selection's position as decimal text, \"0\" for the first, so reordering the
    // selections makes the map outdated.
    map.insert_or_assign(std::to_string(i),
                         new_selection_config_derives(selection_captions(selections[i]), fonts, caption_packs));
  }
  return map;
}

}  // namespace tessaly::censoring
