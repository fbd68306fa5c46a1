#pragma once

// The API server task: listens on 127.0.0.1 only and serves the routes until its stop channel delivers
// a stop or closes, then closes the listening socket, lets open HTTP exchanges finish and returns.
// WebSocket sessions leave the HTTP server at the upgrade: they are neither stopped nor waited for.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "api/server_shared.hpp"

namespace tessaly::api {

inline constexpr std::uint16_t kApiPort = 9455;
inline constexpr int kApiListenBacklog = 128;

// Serves 127.0.0.1:`port`. A socket that cannot be opened, bound or put into listening mode ends the task
// with the panic "failed to bind to address: " and the system error.
boost::asio::awaitable<void> serve_api(std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop_receiver,
                                       std::uint16_t port);

}  // namespace tessaly::api
