#include "app/services.hpp"

#include "display_process/graphics_environment.hpp"

namespace tessaly::app {

AppServices& app_services() {
  static AppServices services{.create_instance = nullptr,
                              .start_ml_model_bytes_download = nullptr,
                              .router = nullptr,
                              .api_message_handler = nullptr,
                              .api_server_body = api::run_api_server,
                              .graphics_environment = []() -> Result<void> {
                                TESSALY_TRY(display_process::try_graphics_environment());
                                return {};
                              },
                              .create_tray = shell::create_app_indicator,
                              .shutdown = ShutdownOptions{.launch = spawn_detached}};
  return services;
}

std::shared_ptr<ApiServer> start_api_server(const shell::AppHandle& app, std::shared_ptr<LockedAppState> shared) {
  const auto& services = app_services();
  api::ApiMessageHandler handler;
  if (services.api_message_handler) {
    handler = services.api_message_handler(app, std::move(shared));
  } else {
    handler = [](std::span<const std::uint8_t>) -> Result<void> {
      return std::unexpected(Error::whatever("API messages are not handled in this build"));
    };
  }
  auto handle =
      std::make_shared<api::ApiServerHandle>(api::spawn_api_server(std::move(handler), services.api_server_body));
  return std::make_shared<ApiServer>(ApiServer{[handle] { handle->stop(); }, handle->task(), handle});
}

}  // namespace tessaly::app
