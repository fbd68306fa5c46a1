#pragma once

// What the application shell takes from the parts built around it, set before `run_app`. The program
// fills them with the real ones; tests plug doubles (an instance whose task ends on Return, a server that
// ends on its stop).

#include <filesystem>
#include <functional>
#include <memory>

#include "api/server_shared.hpp"
#include "app/app_state.hpp"
#include "app/shutdown.hpp"
#include "config/state_records.hpp"
#include "core/display.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace tessaly::app {

struct AppServices {
  // A new instance in status `starting` whose display process task runs; called with the application
  // state's lock held, does not store the instance.
  std::function<Result<Instance>(const shell::AppHandle& app, const config::PersistentState& state,
                                 double text_scale_factor, const Display& display)>
      create_instance;
  // Starts the active model's download when an instance exists and the file is missing; lock held.
  std::function<void(SharedAppState& state, const shell::AppHandle& app)> start_ml_model_bytes_download;
  // The page's commands (the shell answers its own).
  shell::Router router;
  // The local API server's message handler over the application and a second reference to its state
  // (none yet: messages are refused with an error the connection logs), and the server's body.
  std::function<api::ApiMessageHandler(const shell::AppHandle& app, std::shared_ptr<LockedAppState> shared)>
      api_message_handler;
  api::ApiServerBody api_server_body;
  // The process-wide graphics environment, obtained early so that its creation is logged at start-up.
  std::function<Result<void>()> graphics_environment;
  // The tray icon; the AppIndicator one unless a test plugs a fake.
  std::function<Result<std::unique_ptr<shell::TrayBackend>>(const shell::AppHandle& app, shell::TrayOptions options,
                                                            const std::filesystem::path& fallback_folder)>
      create_tray;
  ShutdownOptions shutdown;
};

// The process's services; set them before `run_app`, read them anywhere after.
AppServices& app_services();

// Starts the local API server with the services' handler and body, as the application state keeps it:
// its stop never waits, and releasing the last reference closes the stop channel.
std::shared_ptr<ApiServer> start_api_server(const shell::AppHandle& app, std::shared_ptr<LockedAppState> shared);

}  // namespace tessaly::app
