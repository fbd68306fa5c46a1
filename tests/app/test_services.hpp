#pragma once

#include "app/services.hpp"

namespace tessaly::app::testing {

// A test's services: the program's, but no instance can be created and no model is downloaded. The hot
// keys go to the registered state's manager, which a test gives it where it starts one.
inline AppServices test_services() {
  auto services = program_services();
  services.create_instance = [](const shell::AppHandle&, const config::PersistentState&, double,
                                const Display&) -> Result<Instance> {
    return std::unexpected(Error::whatever("No instance can be created in this test"));
  };
  services.start_ml_model_bytes_download = [](AppRecord&, const shell::AppHandle&) {};
  return services;
}

}  // namespace tessaly::app::testing
