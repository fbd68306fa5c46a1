#pragma once

// What the local API server does with one binary message: reads it as an `IncomingMessage` without any
// lock, then, holding the application-state lock to the end, merges a censor configuration or stores
// and deletes pack and font files and updates their path map, and saves and publishes the change like
// the page's `set_state` (its `state_set` carries no origin). Nothing is sent back to the client; an
// error goes to the receive loop, which logs it.

#include <cstdint>
#include <memory>
#include <span>

#include "api/server_shared.hpp"
#include "app/app_state.hpp"
#include "app/services.hpp"
#include "core/error.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

// Applies one message's payload. Safe from any thread: it takes the state lock itself.
Result<void> handle_api_message(const shell::AppHandle& app, LockedAppRecord& record, const AppServices& services,
                                std::span<const std::uint8_t> payload);

// The server's handler: `handle_api_message` over the application, and the record and services it keeps
// a reference to.
api::ApiMessageHandler make_api_message_handler(const shell::AppHandle& app, std::shared_ptr<LockedAppRecord> record,
                                                std::shared_ptr<const AppServices> services);

}  // namespace tessaly::app
