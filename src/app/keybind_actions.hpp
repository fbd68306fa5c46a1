#pragma once

#include "shell/app.hpp"
#include "shell/keybind_manager.hpp"

namespace tessaly::app {

// The hot keys' actions, run on the hook thread: exit the application, open the screenshots folder, and
// have the running instance take a screenshot.
shell::KeybindActions keybind_actions(const shell::AppHandle& app);

}  // namespace tessaly::app
