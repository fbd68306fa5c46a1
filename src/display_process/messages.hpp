#pragma once

// How the rest of the program drives a running display process: its messages, the channel that carries
// them, and the merges that apply a partial persistent state (to the application's state, to the display
// process's own copy, and of two pending updates into one).

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "config/state_records.hpp"
#include "core/channel.hpp"
#include "inference/scan_config_change.hpp"

namespace tessaly::display_process {

namespace message {
// The UI text scale factor changed to this value (1.0 is 100 %).
struct SetTextScaleFactor {
  double factor = 1.0;
};
// A copy of a partial update that has just been applied to the application's state.
struct SetConfiguration {
  config::PartialPersistentState state;
};
struct RecreateCaptureProvider {};
struct TakeScreenshot {};
struct DisplayInvalidated {};
struct Return {};
// Sent by the instance's own detection inference when one of its tasks (a model load or rebuild, an async
// scan) has ended: the last frame may now be scanned, or its scan published, without waiting for another.
struct InferenceTaskFinished {};
}  // namespace message

using DisplayProcessMessage =
    std::variant<message::SetTextScaleFactor, message::SetConfiguration, message::RecreateCaptureProvider,
                 message::TakeScreenshot, message::DisplayInvalidated, message::Return, message::InferenceTaskFinished>;

// One per instance: many senders, the display process's loop the one receiver; a send never waits.
using MessageSender = core::Sender<DisplayProcessMessage>;
using MessageReceiver = core::Receiver<DisplayProcessMessage>;

// Fails, handing the message back, only once the loop has returned. Every sender drops a failed message
// silently.
inline std::expected<void, DisplayProcessMessage> send_display_process_message(const MessageSender& sender,
                                                                               DisplayProcessMessage message) {
  return sender.send(std::move(message));
}

// Applies every present member: a member of the censor configuration replaces the stored one whole; the
// scan configuration's sub-records are merged member by member; hot keys, debug and instance switches,
// window coordinates and version replace the stored ones whole. Never fails.
void merge_partial_persistent_state(config::PartialPersistentState update, config::PersistentState& target);

// Merges a newer update into one still pending: what the newer one carries wins, member by member inside
// the censor and scan configurations (and inside the scan configuration's sub-records); what it lacks
// stays.
void merge_pending_configuration(config::PartialPersistentState& pending, config::PartialPersistentState newer);

// The members of the censor configuration that an update carried, by their position in its table.
using CensorMemberSet = std::bitset<config::kFieldCount<config::PartialCensorConfig>>;

// The position of the censor member stored under `key`; a key the table lacks does not compile.
consteval std::size_t censor_member(std::string_view key) {
  const auto keys = config::field_keys<config::PartialCensorConfig>();
  const auto found = std::ranges::find(keys, key);
  if (found == keys.end()) throw "no censor member has this key";
  return static_cast<std::size_t>(found - keys.begin());
}
inline constexpr std::size_t kStickerPackPathsMember = censor_member("stickerPackPaths");
inline constexpr std::size_t kCaptionPackPathsMember = censor_member("captionPackPaths");
inline constexpr std::size_t kFontPathsMember = censor_member("fontPaths");

CensorMemberSet present_censor_members(const config::PartialCensorConfig& partial);
// The scheduler's own encoding of the scan members an update carried.
inline inference::ScanConfigChangeSet present_scan_members(const config::PartialScanConfig& partial) {
  return inference::scan_config_changes(partial);
}

}  // namespace tessaly::display_process
