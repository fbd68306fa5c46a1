#pragma once

// The path every change of the persistent state takes: `apply_partial_persistent_state` handles the
// models an update removes or re-sources, merges it into the stored state and hands it to
// `set_state_and_emit`, which saves the state file and publishes the change (downloads, hot keys, the
// running instance, the pages' `state_set`). Both run with the application state's lock held by the
// caller; the page's `set_state` and the local API's censor messages are their callers.

#include <optional>

#include "app/app_state.hpp"
#include "app/services.hpp"
#include "config/state_records.hpp"
#include "core/error.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace tessaly::app {

// Saves, then publishes; fails only when the state file was not written, and then publishes nothing.
// `origin` names the page call the change answers (its `state_set` carries it so that page drops its
// own echo); every other change passes none.
Result<void> set_state_and_emit(AppRecord& state, const AppServices& services, config::PartialPersistentState update,
                                const shell::AppHandle& app, std::optional<shell::EventOrigin> origin = {});

// Cancels downloads and deletes the stored files of models the update removes or whose URL source it
// changes (clearing their path in the update), merges a copy, then `set_state_and_emit`. A model file that
// cannot be deleted is logged and the rest goes on, so page and host keep the same state. Fails only as
// `set_state_and_emit` does.
Result<void> apply_partial_persistent_state(AppRecord& state, const AppServices& services, const shell::AppHandle& app,
                                            config::PartialPersistentState update,
                                            std::optional<shell::EventOrigin> origin = {});

}  // namespace tessaly::app
