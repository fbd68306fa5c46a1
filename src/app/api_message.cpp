#include "app/api_message.hpp"

#include <utility>
#include <variant>

#include "api/incoming_message.hpp"
#include "app/state_update.hpp"
#include "core/log.hpp"
#include "packs/pack_files.hpp"
#include "state/state_file.hpp"

namespace tessaly::app {
namespace {

config::PartialPersistentState with_censor_config(config::PartialCensorConfig censor_config) {
  config::PartialPersistentState partial;
  partial.censor_config = std::move(censor_config);
  return partial;
}

// Files first; the path map changes only once every file operation has succeeded, and the partial then
// carries the kind's whole map.
template <class T>
Result<void> apply_pack_update(AppRecord& state, const AppServices& services, const shell::AppHandle& app,
                               packs::PackKind kind, const config::HashMapUpdate<T>& update) {
  const auto data_dir = TESSALY_TRY(state::app_data_dir());
  auto paths_update = TESSALY_TRY(packs::write_pack_files(data_dir, update));
  config::PackPaths& paths = packs::pack_paths_of(state.persistent_state.censor_config, kind);
  packs::apply_pack_paths_update(std::move(paths_update), paths);
  return set_state_and_emit(state, services, with_censor_config(packs::partial_config_with_pack_paths(kind, paths)),
                            app);
}

// What the message asks, before anything is touched: a pack update naming an invalid pack is refused.
Result<void> check_message(const api::IncomingMessage& message) {
  return std::visit(
      [](const auto& incoming) -> Result<void> {
        using Message = std::decay_t<decltype(incoming)>;
        if constexpr (std::is_same_v<Message, api::SetCensorConfigIncomingMessage>) {
          return {};
        } else {
          return packs::validate_pack_update_names(incoming.value);
        }
      },
      message);
}

Result<void> apply_message(AppRecord& state, const AppServices& services, const shell::AppHandle& app,
                           api::IncomingMessage& message) {
  return std::visit(
      [&](auto& incoming) -> Result<void> {
        using Message = std::decay_t<decltype(incoming)>;
        if constexpr (std::is_same_v<Message, api::SetCensorConfigIncomingMessage>) {
          return apply_partial_persistent_state(state, services, app, with_censor_config(std::move(incoming.value)));
        } else if constexpr (std::is_same_v<Message, api::UpdateCensorStickerPacksIncomingMessage>) {
          return apply_pack_update(state, services, app, packs::PackKind::StickerPacks, incoming.value);
        } else if constexpr (std::is_same_v<Message, api::UpdateCensorCaptionPacksIncomingMessage>) {
          return apply_pack_update(state, services, app, packs::PackKind::CaptionPacks, incoming.value);
        } else {
          return apply_pack_update(state, services, app, packs::PackKind::Fonts, incoming.value);
        }
      },
      message);
}

}  // namespace

api::ApiMessageResult handle_api_message(const shell::AppHandle& app, LockedAppRecord& record,
                                         const AppServices& services, std::span<const std::uint8_t> payload) {
  TESSALY_INFO_TO(api::kLogTarget, "Received message from API client");
  auto message = api::read_incoming_message(payload);
  if (!message) return std::unexpected(api::ApiMessageFailure::refused(std::move(message).error()));
  if (auto checked = check_message(*message); !checked)
    return std::unexpected(api::ApiMessageFailure::refused(std::move(checked).error()));

  auto state = record.lock();
  // A message touches nothing of the state but the censor configuration. One that was not saved leaves
  // it as it was, so that its client, told so, can send it again, and no later save writes it unasked.
  config::CensorConfig before = state->persistent_state.censor_config;
  Result<void> applied;
  try {
    applied = apply_message(*state, services, app, *message);
  } catch (...) {
    // A panic (out of memory, say) leaves the change unsaved too; the receive loop tells the client.
    state->persistent_state.censor_config = std::move(before);
    throw;
  }
  if (!applied) {
    state->persistent_state.censor_config = std::move(before);
    return std::unexpected(api::ApiMessageFailure::not_saved(std::move(applied).error()));
  }
  return {};
}

api::ApiMessageHandler make_api_message_handler(const shell::AppHandle& app, std::shared_ptr<LockedAppRecord> record,
                                                std::shared_ptr<const AppServices> services) {
  return [app, record = std::move(record), services = std::move(services)](std::span<const std::uint8_t> payload) {
    return handle_api_message(app, *record, *services, payload);
  };
}

}  // namespace tessaly::app
