#pragma once

// What the application shell takes from the parts built around it: one value, made before `run_app` and
// handed down from there (the router, the set-up hook, the application state). The program uses
// `program_services`; tests build their own value with doubles in it (an instance whose task ends on
// Return, a server that ends on its stop, a tray that records its calls).

#include <filesystem>
#include <functional>
#include <memory>

#include "api/server_shared.hpp"
#include "app/app_state.hpp"
#include "app/shutdown.hpp"
#include "app/startup_command.hpp"
#include "config/state_records.hpp"
#include "core/display.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace tessaly::app {

struct AppServices {
  // The run time every task of the application runs on (the page's commands, the instances, the model
  // downloads, the API server, the waits of the shutdown); never null.
  core::Runtime* runtime = nullptr;
  // A new instance in status `starting` whose display process task runs; called with the application
  // state's lock held, does not store the instance.
  std::function<Result<Instance>(const shell::AppHandle& app, const config::PersistentState& state,
                                 double text_scale_factor, const Display& display)>
      create_instance;
  // Starts the active model's download when an instance exists and the file is missing; lock held.
  std::function<void(AppRecord& record, const shell::AppHandle& app)> start_ml_model_bytes_download;
  // Has the hot-key thread grab `bindings` instead of the ones it holds; lock held.
  std::function<void(const shell::AppHandle& app, const config::KeybindsConfig& bindings)> replace_keybinds;
  // The local API server's body.
  api::ApiServerBody api_server_body;
  // The graphics environment every instance draws with, obtained early so that its creation is logged at
  // start-up.
  std::function<Result<void>()> graphics_environment;
  // The tray icon.
  std::function<Result<std::unique_ptr<shell::TrayBackend>>(const shell::AppHandle& app, shell::TrayOptions options,
                                                            const std::filesystem::path& fallback_folder)>
      create_tray;
  ShutdownOptions shutdown;
  // The command line of this process's own start, set by `program_main` before the run; the commands that
  // later starts forward never land here.
  std::optional<StartupCommand> startup_command;
  // Whether this start's command line turned the update check off (`--no-update-check`); set with it.
  bool no_update_check_option = false;
};

// The program's own: display process instances, model downloads over the registered state, the hot-key
// manager the registered state keeps, the local API server, the AppIndicator tray and a detached elevated restart.
AppServices program_services();

// Starts the local API server with the services' body and a handler over `record`, as the application
// state keeps it: its stop never waits, and releasing the last reference closes the stop channel.
std::shared_ptr<ApiServer> start_api_server(const shell::AppHandle& app, std::shared_ptr<LockedAppRecord> record,
                                            std::shared_ptr<const AppServices> services);

}  // namespace tessaly::app
