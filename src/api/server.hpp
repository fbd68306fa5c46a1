#pragma once

// The API server task: listens on 127.0.0.1 only and serves the routes until its stop channel delivers
// a stop or closes, then closes the listening socket, lets open HTTP exchanges finish and returns.
// WebSocket sessions leave the HTTP server at the upgrade: they are neither stopped nor waited for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "api/server_shared.hpp"

namespace tessaly::api {

inline constexpr std::uint16_t kApiPort = 9455;
// Connections past those served at once wait here, accepted by the kernel; a full queue drops new ones,
// whose clients then try again only after 1, 3, 7… seconds.
inline constexpr int kApiListenBacklog = 1024;

// The connections served at once. Each holds up to two descriptors (its socket, and the socket
// diagnostics query while its owner is looked up); the reserve is left to the rest of the program (its
// saves, capture, fonts, logs), so that a burst of clients never takes the descriptors a save needs.
// The cap also bounds the blocking threads that waiting messages hold.
inline constexpr std::size_t kApiMaxConnections = 128;
inline constexpr std::uint64_t kApiReservedDescriptors = 256;
inline constexpr std::uint64_t kApiDescriptorsPerConnection = 2;
// How many connections are served at once under a limit of `open_file_limit` descriptors: at least one.
std::size_t api_connection_capacity(std::uint64_t open_file_limit);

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
// at once, after one ERROR "failed to bind to address 127.0.0.1:<port>: " with the system error and, for a
// port in use, what holds it (the process, when this user may see it, else its owner's uid): the program
// runs on without the API, and nothing of it is a panic. At most
// api_connection_capacity(the open file limit) connections are served at once (an upgraded one counts
// until its session ends); the rest wait in the listen queue. A connection whose client socket is not
// owned by `peers.admitted_uid` (or whose owner cannot be found) is closed before anything is read from
// it, with one WARN. At the stop, every connection's read ends: what its client has already sent is
// still read and answered, nothing more is waited for.
boost::asio::awaitable<void> serve_api(std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop_receiver,
                                       std::uint16_t port, ApiPeerCheck peers = ApiPeerCheck::own_user());

}  // namespace tessaly::api
