#pragma once

// The one instance's start: its display named, its channel made and its display process task started on
// the run time's blocking pool.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/instances_state.hpp"
#include "config/state_records.hpp"
#include "core/display.hpp"
#include "core/runtime.hpp"
#include "display_process/app_hooks.hpp"
#include "display_process/messages.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

// What runs on the instance's thread; the program's is `display_process::display_process_task`.
using DisplayProcessBody = std::function<void(
    std::shared_ptr<const display_process::AppHooks> hooks, Display display, display_process::MessageReceiver receiver,
    display_process::MessageSender sender, config::PersistentState state, double text_scale_factor)>;

// A new instance in status `starting`; called with the application state's lock held, and the caller
// stores it through a sync guard before releasing the lock. A body that ends by a panic still leaves the
// instances state (the page receives "instance":null), and its handle reports the panic.
// The body runs on `runtime`'s blocking pool.
Result<Instance> create_instance(core::Runtime& runtime, const shell::AppHandle& app,
                                 const config::PersistentState& state, double text_scale_factor, const Display& display,
                                 DisplayProcessBody body);

// The window's application name, else its title; the monitor's EDID or connector name, else its RandR
// name. None (with a warning) when nothing can be read.
std::optional<std::string> display_name(const Display& display);

}  // namespace tessaly::app
