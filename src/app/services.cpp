#include "app/services.hpp"

#include "app/api_message.hpp"
#include "app/instances.hpp"
#include "app/model_downloads.hpp"
#include "display_process/graphics_environment.hpp"
#include "display_process/task.hpp"
#include "shell/keybind_manager.hpp"

namespace tessaly::app {

AppServices program_services() {
  // The program's one run time: made on first use and never destroyed, so that a task still running at
  // the exit (a display process that ignored its stop) ends with the process instead of holding it up.
  core::Runtime* runtime = &core::Runtime::global();
  // Made once, at the first instance or at the set-up's log line, and kept for the services' life: a
  // failed creation is never tried again.
  auto graphics = std::make_shared<display_process::GraphicsEnvironmentCell>(display_process::new_graphics_environment);
  // Shared by every instance, so that a provider not available here is said once, not once per instance.
  auto provider_notice = std::make_shared<inference::ExecutionProviderNotice>();
  return AppServices{
      .runtime = runtime,
      .create_instance =
          [runtime, graphics, provider_notice](const shell::AppHandle& app, const config::PersistentState& state,
                                               double text_scale_factor, const Display& display) {
            return create_instance(
                *runtime, app, state, text_scale_factor, display,
                [runtime, graphics, provider_notice](std::shared_ptr<const display_process::AppHooks> hooks,
                                                     Display display, display_process::MessageReceiver receiver,
                                                     display_process::MessageSender sender,
                                                     config::PersistentState state, double text_scale_factor) {
                  display_process::DisplayProcessOptions options;
                  options.graphics = graphics.get();
                  options.inference = inference::InferenceContext{
                      .runtime = runtime, .clock = &core::real_clock(), .provider_notice = provider_notice};
                  display_process::display_process_task(std::move(hooks), display, std::move(receiver),
                                                        std::move(sender), std::move(state), text_scale_factor,
                                                        std::move(options));
                });
          },
      .start_ml_model_bytes_download =
          [](AppRecord& record, const shell::AppHandle& app) {
            if (auto downloader = app_ml_model_downloader(app)) start_ml_model_bytes_download(record, *downloader);
          },
      .replace_keybinds =
          [](const shell::AppHandle& app, const config::KeybindsConfig& bindings) {
            // The registered state's manager; a state without one has no hot keys to grab again.
            if (auto state = app_state(app).value_or(nullptr); state && state->keybind_manager_guard)
              state->keybind_manager_guard->replace_keybinds(bindings);
          },
      .api_server_body = api::run_api_server,
      .graphics_environment = [graphics]() -> Result<void> {
        TESSALY_TRY(graphics->try_get());
        return {};
      },
      .create_tray = shell::create_app_indicator,
      .shutdown = ShutdownOptions{.launch = spawn_detached},
      .startup_command = std::nullopt};
}

std::shared_ptr<ApiServer> start_api_server(const shell::AppHandle& app, std::shared_ptr<LockedAppRecord> record,
                                            std::shared_ptr<const AppServices> services) {
  auto body = services->api_server_body;
  auto handle = std::make_shared<api::ApiServerHandle>(api::spawn_api_server(
      *services->runtime, make_api_message_handler(app, std::move(record), services), std::move(body)));
  return std::make_shared<ApiServer>(ApiServer{[handle] { handle->stop(); }, handle->task(), handle});
}

}  // namespace tessaly::app
