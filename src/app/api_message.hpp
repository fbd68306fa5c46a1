#pragma once

// What the local API server does with one binary message: reads it as an `IncomingMessage` without any
// lock, then, holding the application-state lock to the end, merges a censor configuration or stores
// and deletes pack and font files and updates their path map, and saves and publishes the change like
// the page's `set_state` (its `state_set` carries no origin). Nothing is sent back for a message; a
// failure goes to the receive loop, which logs it and, for a change that was not saved, ends the session.

#include <cstdint>
#include <memory>
#include <span>

#include "api/server_shared.hpp"
#include "app/app_state.hpp"
#include "app/services.hpp"
#include "core/error.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

// Applies one message's payload. Safe from any thread: it takes the state lock itself. Refused: the
// message cannot be read, or a pack update names an invalid pack; nothing was touched. Not saved: a file
// or the state file could not be written; the censor configuration is left as it was (pack files written
// before the failure stay), and neither the instance nor the page is told.
api::ApiMessageResult handle_api_message(const shell::AppHandle& app, LockedAppRecord& record,
                                         const AppServices& services, std::span<const std::uint8_t> payload);

// The server's handler: `handle_api_message` over the application, and the record and services it keeps
// a reference to.
api::ApiMessageHandler make_api_message_handler(const shell::AppHandle& app, std::shared_ptr<LockedAppRecord> record,
                                                std::shared_ptr<const AppServices> services);

}  // namespace tessaly::app
