/*
 * Describes fonts, caption packs and sticker packs as plain value structs, each paired with a
 * RecordTable that ties its members to their wire keys. Generic code such as for_each_number walks
 * those tables instead of naming members, so a member without a field entry does not exist for it.
 * The records nest: a pack holds its captions or stickers, and a font holds its typeface details,
 * which hold the style. Nothing here checks ranges or cross-references, so that is left to the
 * code that fills the records.
 */
#pragma once

// Fonts, caption packs and sticker packs: one record per file of the fonts, caption_packs and
// sticker_packs folders (and of the built-in font files), written in map form.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "config/color.hpp"
#include "config/field_table.hpp"

namespace tessaly::config {

// The drawing layer's font style: weight 100…1000 (400 normal), width 1…9 (5 normal), slant 0 upright,
// 1 italic, 2 oblique.
struct ParsableFontStyle {
  // Zero lies outside the weight and width ranges, so a style left at its initial values is not
  // the normal one; normal upright text is weight 400, width 5, slant 0.
  std::int32_t weight = 0;
  std::int32_t width = 0;
  std::uint32_t slant = 0;
  friend bool operator==(const ParsableFontStyle&, const ParsableFontStyle&) = default;
};
template <>
struct RecordTable<ParsableFontStyle> {
  using R = ParsableFontStyle;
  static constexpr std::string_view kName = "ParsableFontStyle";
  static constexpr auto kFields =
      std::tuple{field("weight", &R::weight), field("width", &R::width), field("slant", &R::slant)};
};

struct ParsableTypefaceDetails {
  std::string family_name;
  ParsableFontStyle style;
  friend bool operator==(const ParsableTypefaceDetails&, const ParsableTypefaceDetails&) = default;
};
template <>
struct RecordTable<ParsableTypefaceDetails> {
  using R = ParsableTypefaceDetails;
  static constexpr std::string_view kName = "ParsableTypefaceDetails";
  // The keys of nested tables are joined with dots, so for_each_number over a Font reports the
  // weight as "details.style.weight".
  static constexpr auto kFields = std::tuple{field("familyName", &R::family_name), field("style", &R::style)};
};

// The bytes of a font file and what the typeface made from them is registered as.
struct Font {
  Bytes data;
  ParsableTypefaceDetails details;
  friend bool operator==(const Font&, const Font&) = default;
};
template <>
struct RecordTable<Font> {
  static constexpr std::string_view kName = "Font";
  static constexpr auto kFields = std::tuple{field("data", &Font::data), field("details", &Font::details)};
};

struct CaptionTag {
  std::string name;
  Color color;
  friend bool operator==(const CaptionTag&, const CaptionTag&) = default;
};
template <>
struct RecordTable<CaptionTag> {
  static constexpr std::string_view kName = "CaptionTag";
  static constexpr auto kFields = std::tuple{field("name", &CaptionTag::name), field("color", &CaptionTag::color)};
};

struct CaptionEntry {
  // Doubles as the key in CaptionPack::entries, so changing the text means moving the entry to a
  // new key as well.
  std::string value;
  // Plain integers, so the type itself does not limit the list to known kinds. Equality compares
  // the list in order: {1, 2} differs from {2, 1}.
  std::vector<std::int32_t> on_content;  // content kind codes the caption fits
  float chance = 0.0F;
  std::vector<std::string> tags;
  friend bool operator==(const CaptionEntry&, const CaptionEntry&) = default;
};
template <>
struct RecordTable<CaptionEntry> {
  using R = CaptionEntry;
  static constexpr std::string_view kName = "CaptionEntry";
  static constexpr auto kFields = std::tuple{field("value", &R::value), field("onContent", &R::on_content),
                                             field("chance", &R::chance), field("tags", &R::tags)};
};

struct CaptionPack {
  std::string name;
  std::unordered_map<std::string, CaptionTag> tags;
  // One entry per text, so a pack cannot hold the same caption twice. Iteration order is
  // unspecified, and equality ignores it.
  std::unordered_map<std::string, CaptionEntry> entries;  // keyed by the entry's text
  friend bool operator==(const CaptionPack&, const CaptionPack&) = default;
};
template <>
struct RecordTable<CaptionPack> {
  using R = CaptionPack;
  static constexpr std::string_view kName = "CaptionPack";
  static constexpr auto kFields =
      std::tuple{field("name", &R::name), field("tags", &R::tags), field("entries", &R::entries)};
};

struct Sticker {
  std::string name;
  Bytes img;  // encoded image (PNG, JPEG, GIF); never looked into here
  std::int32_t width = 0;
  std::int32_t height = 0;
  float scale = 0.0F;
  float chance = 0.0F;
  std::vector<std::string> groups;
  std::vector<std::int32_t> classes;  // content kind codes
  friend bool operator==(const Sticker&, const Sticker&) = default;
};
template <>
struct RecordTable<Sticker> {
  using R = Sticker;
  static constexpr std::string_view kName = "Sticker";
  static constexpr auto kFields =
      std::tuple{field("name", &R::name),     field("img", &R::img),        field("width", &R::width),
                 field("height", &R::height), field("scale", &R::scale),    field("chance", &R::chance),
                 field("groups", &R::groups), field("classes", &R::classes)};
};

struct StickerPack {
  std::vector<Sticker> stickers;
  std::string name;
  friend bool operator==(const StickerPack&, const StickerPack&) = default;
};
template <>
struct RecordTable<StickerPack> {
  static constexpr std::string_view kName = "StickerPack";
  // List elements add their index to the path: the first sticker's width is "stickers[0].width".
  // Reordering the stickers therefore changes which sticker such a path names.
  static constexpr auto kFields =
      std::tuple{field("stickers", &StickerPack::stickers), field("name", &StickerPack::name)};
};

}  // namespace tessaly::config
