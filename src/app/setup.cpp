#include "app/setup.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/apply_startup_command.hpp"
#include "app/graphics_adapters.hpp"
#include "app/keybind_actions.hpp"
#include "app/main_window.hpp"
#include "app/startup_command.hpp"
#include "app/startup_error_report.hpp"
#include "app/window_events.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "display_process/window_attributes.hpp"
#include "packs/pack_files.hpp"
#include "platform/window_cloak.hpp"
#include "shell/keybind_manager.hpp"
#include "shell/text_scale.hpp"
#include "state/load_state.hpp"
#include "state/state_file.hpp"

namespace tessaly::app {
namespace {

Result<void> log_graphics(const AppServices& services) {
  TESSALY_INFO("Creating graphics environment");
  TESSALY_TRY(services.graphics_environment());
  const auto adapters = enumerate_graphics_adapters();
  TESSALY_INFO("Enumerating all `{}` graphics adapter(s):", adapters.size());
  for (const auto& adapter : adapters) TESSALY_INFO("{}", adapter_line(adapter));
  return {};
}

// A save that a kill or a power loss interrupted leaves its temporary file behind. Only a copy that holds
// the single-instance lock removes them: no other copy runs then, and this one has not begun to save.
void remove_interrupted_saves(const shell::AppHandle& app) {
  if (!app.holds_single_instance_lock()) {
    TESSALY_DEBUG("Interrupted saves are left alone: this copy does not hold the single-instance lock");
    return;
  }
  const auto data = state::app_data_dir();
  if (!data) return;  // loading the state reports it
  const std::filesystem::path folders[] = {*data, *data / packs::pack_folder_name(packs::PackKind::Fonts),
                                           *data / packs::pack_folder_name(packs::PackKind::CaptionPacks),
                                           *data / packs::pack_folder_name(packs::PackKind::StickerPacks),
                                           *data / state::kMlModelsFolderName};
  for (const auto& folder : folders) {
    const auto removed = core::remove_interrupted_writes(folder);
    if (!removed) {
      TESSALY_WARN("Failed to remove the files of interrupted saves: {}", error_chain_text(removed.error()));
      continue;
    }
    for (const auto& name : *removed)
      TESSALY_INFO("Removed `{}`, left by an interrupted save", (folder / name).string());
  }
}

// A run that ended without giving back the windows it hid from the compositing manager (nor did its crash
// monitor) left them invisible: they are given back before anything else uses the display. Only by the copy
// that holds the single-instance lock: another copy's windows are its own to give back.
void give_back_hidden_windows(const shell::AppHandle& app) {
  if (!app.holds_single_instance_lock()) return;
  auto given = platform::give_back_windows_left_hidden();
  if (!given) {
    TESSALY_WARN("Failed to give back the windows an earlier run hid: {}", given.error().display_text());
  } else if (*given > 0) {
    TESSALY_INFO("Gave back `{}` window(s) an earlier run left hidden", *given);
  }
}

}  // namespace

Result<void> setup_app(const shell::AppHandle& app, const std::shared_ptr<const AppServices>& services) {
  const auto product = app.config().product_name;
  if (!product) return std::unexpected(Error::whatever("The app product name must be set in the app config"));

  TESSALY_TRY(log_graphics(*services));
  display_process::log_window_attribute_settings_unused();
  give_back_hidden_windows(app);
  remove_interrupted_saves(app);
  AppRecord loaded;
  loaded.persistent_state = TESSALY_TRY(state::load_persistent_state());
  auto record = std::make_shared<LockedAppRecord>(std::move(loaded));
  std::optional<shell::KeybindManagerGuard> keybinds;
  config::PartialWindowCoords coords;
  {
    auto locked = record->lock();
    keybinds.emplace(
        TESSALY_TRY(shell::start_keybind_manager(app, locked->persistent_state.keybinds_config, keybind_actions(app))));
    coords = locked->persistent_state.main_window_coords;
  }

  TESSALY_TRY(create_tray_icon(app, *services));
  auto ui_settings = TESSALY_TRY(
      shell::watch_ui_text_scale_factor(app, [app](double factor) { text_scale_factor_changed(app, factor); }));

  TESSALY_TRY(create_main_window(app, *product, coords));

  TESSALY_INFO("Creating API server task");
  auto api_server = start_api_server(app, record, services);

  TESSALY_INFO("Creating app state");
  if (!app.set_program_state(std::make_shared<AppState>(services, record, std::move(api_server), std::move(keybinds),
                                                        std::move(ui_settings))))
    return std::unexpected(Error::whatever("The app state must not already be set"));

  if (const auto& command = services->startup_command;
      command && (command->display || command->background || command->exit)) {
    TESSALY_INFO("Applying startup command {}", startup_command_debug(*command));
    if (auto applied = apply_startup_command(app, *command); !applied) {
      TESSALY_ERROR("CLI startup-command dispatch failed: {}", render_error_report(applied.error()));
      // The terminal that started the program, and the desktop when it starts without a window.
      const std::string text = error_chain_text(applied.error());
      fmt::print(stderr, "error: {}\n", text);
      std::fflush(stderr);
      tell_unapplied_startup_command(*services->runtime, text, command->background);
    }
  }
  return {};
}

void setup_hook(const shell::AppHandle& app, const std::shared_ptr<const AppServices>& services) {
  auto set_up = setup_app(app, services);
  if (set_up) return;
  TESSALY_ERROR("{}", render_error_report(set_up.error()));
  show_startup_error_report(set_up.error());
  app.exit(1);
}

}  // namespace tessaly::app
