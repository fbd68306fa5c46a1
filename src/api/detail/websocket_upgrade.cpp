#include "api/detail/websocket_upgrade.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "api/detail/routes.hpp"
#include "api/detail/websocket_session.hpp"
#include "core/log.hpp"

namespace tessaly::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A handshake that passes Beast's own checks.
http::request<http::empty_body> sanitised_handshake() {
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::connection, "upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  return request;
}

}  // namespace

asio::awaitable<void> switch_to_api_websocket(tcp::socket socket, beast::flat_buffer early, std::string key,
                                              std::shared_ptr<ApiServerShared> shared, ConnectionSlot slot) {
  // Released when this returns: the session has ended and its socket is closed.
  const ConnectionSlot held = std::move(slot);
  // The answer of the route, exactly: Beast's would add a Server header.
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocket_accept_key(key) + "\r\n\r\n";
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (write_error) {
    TESSALY_ERROR("server connection error: writing the protocol switch: {}", write_error.message());
    co_return;
  }
  auto stream = std::make_shared<ApiWebSocket>(std::move(socket));
  auto& handed_on = stream->next_layer().next_layer().buffer();
  handed_on.commit(asio::buffer_copy(handed_on.prepare(early.size()), early.data()));
  stream->read_message_max(kApiReadMessageMax);
  stream->write_buffer_bytes(kApiWriteBufferBytes);
  // Beast's checks are stricter than ours (it wants a well-formed key, for one): its accept is given a
  // request that passes them, only to set the stream up; what it would write is dropped.
  stream->next_layer().swallow_writes(true);
  auto [ec] = co_await stream->async_accept(sanitised_handshake(), asio::as_tuple(asio::use_awaitable));
  stream->next_layer().swallow_writes(false);
  if (ec) {
    TESSALY_ERROR("server connection error: setting up the WebSocket: {}", ec.message());
    co_return;
  }
  TESSALY_INFO("API client connected to main route");
  std::string main_route;  // the main route's name is the empty text
  co_await handle_api_websocket(std::move(stream), std::move(main_route), std::move(shared));
}

}  // namespace tessaly::api::detail
