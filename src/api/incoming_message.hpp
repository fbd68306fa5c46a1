#pragma once

// A local API message: {tag, content} in either order (or [tag, content]), the tag naming one of four
// payload records, each holding its `value`. Tag-first and array messages are read straight from the
// bytes with the field path of a fault; a content that comes before its tag is buffered and read by the
// buffered rules once the tag is known, its faults then carrying no path.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>

#include "config/hash_map_update.hpp"
#include "config/records.hpp"
#include "core/error.hpp"

namespace tessaly::api {

struct SetCensorConfigIncomingMessage {
  config::PartialCensorConfig value;
  friend bool operator==(const SetCensorConfigIncomingMessage&, const SetCensorConfigIncomingMessage&) = default;
};
struct UpdateCensorStickerPacksIncomingMessage {
  config::HashMapUpdate<config::StickerPack> value;
  friend bool operator==(const UpdateCensorStickerPacksIncomingMessage&,
                         const UpdateCensorStickerPacksIncomingMessage&) = default;
};
struct UpdateCensorCaptionPacksIncomingMessage {
  config::HashMapUpdate<config::CaptionPack> value;
  friend bool operator==(const UpdateCensorCaptionPacksIncomingMessage&,
                         const UpdateCensorCaptionPacksIncomingMessage&) = default;
};
struct UpdateCensorFontsIncomingMessage {
  config::HashMapUpdate<config::Font> value;
  friend bool operator==(const UpdateCensorFontsIncomingMessage&, const UpdateCensorFontsIncomingMessage&) = default;
};

// Alternatives in the order of their variant index.
using IncomingMessage = std::variant<SetCensorConfigIncomingMessage, UpdateCensorStickerPacksIncomingMessage,
                                     UpdateCensorCaptionPacksIncomingMessage, UpdateCensorFontsIncomingMessage>;

inline constexpr std::array<std::string_view, 4> kIncomingMessageTagNames = {
    "setCensorConfig", "updateCensorStickerPacks", "updateCensorCaptionPacks", "updateCensorFonts"};

// The whole message's bytes; only the first value is read. Fails with the MessagePack decode variant
// carrying the field path.
Result<IncomingMessage> read_incoming_message(std::span<const std::uint8_t> bytes);

}  // namespace tessaly::api

namespace tessaly::config {

template <>
struct RecordTable<api::SetCensorConfigIncomingMessage> {
  static constexpr std::string_view kName = "SetCensorConfigIncomingMessage";
  static constexpr auto kFields = std::tuple{field("value", &api::SetCensorConfigIncomingMessage::value)};
};
template <>
struct RecordTable<api::UpdateCensorStickerPacksIncomingMessage> {
  static constexpr std::string_view kName = "UpdateCensorStickerPacksIncomingMessage";
  static constexpr auto kFields = std::tuple{field("value", &api::UpdateCensorStickerPacksIncomingMessage::value)};
};
template <>
struct RecordTable<api::UpdateCensorCaptionPacksIncomingMessage> {
  static constexpr std::string_view kName = "UpdateCensorCaptionPacksIncomingMessage";
  static constexpr auto kFields = std::tuple{field("value", &api::UpdateCensorCaptionPacksIncomingMessage::value)};
};
template <>
struct RecordTable<api::UpdateCensorFontsIncomingMessage> {
  static constexpr std::string_view kName = "UpdateCensorFontsIncomingMessage";
  static constexpr auto kFields = std::tuple{field("value", &api::UpdateCensorFontsIncomingMessage::value)};
};

template <>
struct TaggedTable<api::IncomingMessage> {
  static constexpr std::string_view kName = "IncomingMessage";
  static constexpr std::string_view kTagKey = "tag";
  static constexpr std::string_view kContentKey = "content";
  static constexpr auto kVariantNames = api::kIncomingMessageTagNames;
  // A fault met while buffering a content that came first is told down to its element.
  static constexpr bool kPathsInsideBufferedContent = true;
};

}  // namespace tessaly::config
