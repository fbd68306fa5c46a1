#pragma once

// The API server task: listens on 127.0.0.1 only and serves the routes until its stop channel delivers
// a stop or closes, then closes the listening socket, lets open HTTP exchanges finish and returns.
// WebSocket sessions leave the HTTP server at the upgrade: they are neither stopped nor waited for.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/server_shared.hpp"

namespace tessaly::api {

inline constexpr std::uint16_t kApiPort = 9455;
inline constexpr int kApiListenBacklog = 128;

// Whose connections are served. Only the program's own user's processes may drive it: another account on
// the same machine reaches 127.0.0.1 too, and must not steer this user's censor. Root is not special.
struct ApiPeerCheck {
  // The uid that must own the client's socket; nothing admits every local process, which only the
  // connection benchmark's baseline does.
  std::optional<std::uint32_t> admitted_uid;

  // The program's own (effective) uid: the owner of the sockets it makes itself.
  static ApiPeerCheck own_user();
};

// Serves 127.0.0.1:`port`. A socket that cannot be opened, bound or put into listening mode ends the task
// with the panic "failed to bind to address: " and the system error. A connection whose client socket is
// not owned by `peers.admitted_uid` (or whose owner cannot be found) is closed before anything is read
// from it, with one WARN.
boost::asio::awaitable<void> serve_api(std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop_receiver,
                                       std::uint16_t port, ApiPeerCheck peers = ApiPeerCheck::own_user());

}  // namespace tessaly::api
