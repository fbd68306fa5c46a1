#include "app/services.hpp"

namespace tessaly::app {

AppServices& app_services() {
  static AppServices services{.create_instance = nullptr,
                              .start_ml_model_bytes_download = nullptr,
                              .router = nullptr,
                              .spawn_api_server = nullptr,
                              .graphics_environment = nullptr,
                              .create_tray = shell::create_app_indicator,
                              .shutdown = ShutdownOptions{.launch = spawn_detached}};
  return services;
}

}  // namespace tessaly::app
