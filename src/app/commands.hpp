#pragma once

// The page's commands: the router whose one table names each command and whether its body runs in place
// or on the run time; the bodies live in this folder.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/update_information.hpp"
#include "core/clock.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace tessaly::app {

// Answers every command of the page's table and rejects any other name with "Unknown command `<name>`".
// Task commands run on the run time's blocking pool (their bodies block on the state lock, files and
// waits); the router returns before they have answered.
// `runtime` runs the task commands and `clock` times the stop command's wait (10 s); both outlive the
// router. `update_check` says where the update information is asked for, and whether it is.
shell::Router make_page_router(core::Runtime& runtime, const core::Clock& clock = core::real_clock(),
                               UpdateCheck update_check = built_update_check());

// The names the router answers, in its table's order.
std::vector<std::string_view> page_command_names();

}  // namespace tessaly::app
