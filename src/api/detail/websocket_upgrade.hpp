#pragma once

// The protocol switch of an admitted HTTP/1.1 request: the route's 101 answer, the WebSocket set up over
// the bytes already read with the request, and the client's session. Apart from the HTTP connection so
// that neither file compiles both Beast's HTTP and its WebSocket machinery.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/detail/connection_slot.hpp"
#include "api/server_shared.hpp"

namespace tessaly::api::detail {

// Writes the 101 answer for the client's `key`, then runs the client's session on the main route until it
// ends, holding the connection's `slot` until then. `early` holds what the client sent after its
// request; none of it is lost. Failures are logged.
boost::asio::awaitable<void> switch_to_api_websocket(boost::asio::ip::tcp::socket socket,
                                                     boost::beast::flat_buffer early, std::string key,
                                                     std::shared_ptr<ApiServerShared> shared, ConnectionSlot slot);

}  // namespace tessaly::api::detail
