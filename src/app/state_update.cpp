#include "app/state_update.hpp"

#include <filesystem>
#include <system_error>

#include "codec/json/record_writer.hpp"
#include "core/log.hpp"
#include "display_process/messages.hpp"
#include "state/state_file.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kStateUpdateLogTarget = "tessaly_lib::state_update";

void cancel_download(AppRecord& state, std::uint32_t id) {
  auto found = state.ml_model_downloads.find(id);
  if (found == state.ml_model_downloads.end()) return;
  found->second.abort();
  state.ml_model_downloads.erase(found);
}

// Only files the program made itself are deleted: those directly in `<data>/ml_models`. A path outside
// it (the built-in model under the executable's folder, or anything else a state could name) is kept.
bool is_own_model_file(const fs::path& path) {
  if (!path.is_absolute()) return false;
  auto data = state::app_data_dir();
  if (!data) return false;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(*data / state::kMlModelsFolderName, ec);
  if (ec) return false;
  const fs::path file = fs::weakly_canonical(path, ec);
  if (ec) return false;
  return file.parent_path() == folder;
}

// Deletes the stored model's file; a failure is logged and the update goes on.
void delete_model_file(const fs::path& path) {
  if (!is_own_model_file(path)) {
    TESSALY_INFO_TO(kStateUpdateLogTarget, "Keeping ML model file `{}`: it is not in the models folder", path.string());
    return;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  if (!fs::remove(path, ec) || ec) {
    const Error error = Error::io(ec ? ec : std::make_error_code(std::errc::io_error),
                                  fmt::format("Failed to remove ML model file `{}`", path.string()));
    TESSALY_ERROR_TO(kStateUpdateLogTarget, "{}", render_error_report(error));
  }
}

void handle_model_changes(AppRecord& state, config::AvailableMlModels& incoming) {
  for (const auto& [id, stored] : state.persistent_state.scan_config.available_ml_models) {
    auto found = incoming.find(id);
    if (found == incoming.end()) {
      TESSALY_INFO_TO(kStateUpdateLogTarget,
                      "ML model with ID `{}` was removed; cancelling download and removing bytes from FS for it", id);
      cancel_download(state, id);
      if (stored.path) delete_model_file(*stored.path);
    } else if (found->second.url_source != stored.url_source) {
      TESSALY_INFO_TO(kStateUpdateLogTarget,
                      "ML model with ID `{}` changed URL source; cancelling bytes download for it", id);
      cancel_download(state, id);
      // The file to delete is the stored model's, never a path the page sent.
      if (stored.path) delete_model_file(*stored.path);
      found->second.path.reset();
    }
  }
}

bool holds_instance_members(const config::PartialPersistentState& update) {
  return update.censor_config || update.scan_config || update.debug_config || update.instances_config;
}

}  // namespace

Result<void> set_state_and_emit(AppRecord& state, const AppServices& services, config::PartialPersistentState update,
                                const shell::AppHandle& app, std::optional<shell::EventOrigin> origin) {
  TESSALY_TRY(state::save_persistent_state(state.persistent_state));

  if (update.scan_config) {
    services.start_ml_model_bytes_download(state, app);
  }

  if (update.keybinds_config) {
    // Every page edit carries the hot keys; grabbing them again could drop a press, so only a change
    // reaches the hot-key thread.
    auto& registered = state.registered_keybinds;
    const config::KeybindsConfig& wanted = state.persistent_state.keybinds_config;
    if (!registered || *registered != wanted) {
      services.replace_keybinds(app, wanted);
      registered = wanted;
    }
  }

  if (holds_instance_members(update) && state.instances_state.instance) {
    // A closed channel means the display process has ended; the message is dropped.
    (void)display_process::send_display_process_message(state.instances_state.instance->sender,
                                                        display_process::message::SetConfiguration{update});
  }

  auto text = codec::json::write_partial_state_json(update);
  if (!text) {
    TESSALY_WARN_TO(kStateUpdateLogTarget, "Failed to write state update event: {}", text.error().display_text());
    return {};
  }
  auto payload = nlohmann::json::parse(*text, nullptr, false);
  if (payload.is_discarded()) return {};
  app.emit("state_set", payload, std::move(origin));
  return {};
}

Result<void> apply_partial_persistent_state(AppRecord& state, const AppServices& services, const shell::AppHandle& app,
                                            config::PartialPersistentState update,
                                            std::optional<shell::EventOrigin> origin) {
  if (update.keybinds_config && !state.registered_keybinds)
    state.registered_keybinds = state.persistent_state.keybinds_config;
  if (update.scan_config && update.scan_config->available_ml_models)
    handle_model_changes(state, *update.scan_config->available_ml_models);
  display_process::merge_partial_persistent_state(update, state.persistent_state);
  return set_state_and_emit(state, services, std::move(update), app, std::move(origin));
}

}  // namespace tessaly::app
