#pragma once

// The page's commands: the router that recognises each name, reads its arguments and runs its body in
// place or on the run time, and the bodies that live in this folder.

#include <functional>
#include <optional>

#include "app/update_information.hpp"
#include "core/clock.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace tessaly::app {

// Answers every command of the page's table and rejects any other name with "Unknown command `<name>`".
// Task commands run on the run time's blocking pool (their bodies block on the state lock, files and
// waits); the router returns before they have answered.
// `clock` times the stop command's wait (10 s) and outlives the router; `update_server` is where the
// update information is asked for.
shell::Router make_page_router(const core::Clock& clock = core::real_clock(),
                               std::string update_server = std::string(kUpdateServerUrl));

}  // namespace tessaly::app
