#pragma once

// The set-up hook: at the start of the framework's loop it brings up everything the running program is
// made of, ending with the registration of the application state and the start-up command.

#include <memory>

#include "app/services.hpp"
#include "core/error.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

// The framework's set-up callback over `services`: on a failure it logs the report, shows the start-up
// error report and ends the application with exit code 1.
void setup_hook(const shell::AppHandle& app, const std::shared_ptr<const AppServices>& services);
Result<void> setup_app(const shell::AppHandle& app, const std::shared_ptr<const AppServices>& services);

}  // namespace tessaly::app
