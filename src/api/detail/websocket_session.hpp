#pragma once

// An admitted API client: its WebSocket (server role, handshake answered by the route), the session that
// registers it and the two loops that carry its traffic. Internal to the server.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "api/server_shared.hpp"
#include "core/log.hpp"

namespace tessaly::api::detail {

// The WebSocket's byte stream. Bytes the client sent after its handshake, already read with the request,
// are handed on through the buffered layer so none is lost. While `swallow_writes` is on, writes report
// success without sending: the server writes the 101 answer itself (Beast's own would carry a Server
// header) and lets Beast's accept run only to set the stream up.
class ApiSocket {
 public:
  using next_layer_type = boost::beast::buffered_read_stream<boost::asio::ip::tcp::socket, boost::beast::flat_buffer>;
  using executor_type = next_layer_type::executor_type;

  explicit ApiSocket(boost::asio::ip::tcp::socket socket) : inner_(std::move(socket)) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  next_layer_type& next_layer() { return inner_; }
  void swallow_writes(bool on) { swallow_ = on; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return inner_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    if (!swallow_) return inner_.async_write_some(buffers, std::forward<WriteToken>(token));
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [executor = get_executor()](auto handler, std::size_t size) {
          boost::asio::post(executor, boost::asio::append(std::move(handler), boost::system::error_code(), size));
        },
        token, boost::asio::buffer_size(buffers));
  }

 private:
  next_layer_type inner_;
  bool swallow_ = false;
};

using ApiWebSocket = boost::beast::websocket::stream<ApiSocket>;

// The largest message and frame a client may send (256 MiB), and the write buffer.
inline constexpr std::uint64_t kApiReadMessageMax = 268435456;
inline constexpr std::size_t kApiWriteBufferBytes = 131072;

// The close of a session whose change was not saved: code 1011 (internal error) with this reason, and
// how long the client has to answer it.
inline constexpr std::string_view kApiNotSavedReason = "Failed to save the change";
inline constexpr std::chrono::seconds kApiCloseTimeout{5};

// The session of one client, run in the connection's task on the socket's strand: registers a random id
// under `route`, starts the send loop and the receive loop, unregisters when the first ends. When the
// receive loop ends the send loop is ended too, and the session returns once both have, so the
// connection is closed then.
boost::asio::awaitable<void> handle_api_websocket(std::shared_ptr<ApiWebSocket> socket, std::string route,
                                                  std::shared_ptr<ApiServerShared> shared);

// Reads messages until the stream ends or fails; each binary message is handled on the blocking pool and
// awaited before the next read, every other message (control frames included) is warned of. A message
// whose change was not saved (or whose handler panicked) ends the loop: the session is closed with 1011
// and kApiNotSavedReason, and what the client sent after it is not read. A failure after the client's
// Close frame is the client leaving and logged at DEBUG, any other at ERROR. Every log line carries
// `span`.
boost::asio::awaitable<void> api_client_receive_loop(std::shared_ptr<ApiWebSocket> socket,
                                                     std::shared_ptr<ApiServerShared> shared,
                                                     core::log::SpanHandle span);

// Logs at WARN, in `span`, that a client sent something other than a binary message, which is ignored.
void warn_non_binary(const core::log::SpanHandle& span);

// Forwards broadcast items whose key equals `route` as text messages; ends when the channel closes, the
// receiver lags or a write fails.
boost::asio::awaitable<void> api_client_send_loop(std::shared_ptr<ApiWebSocket> socket, std::string route,
                                                  core::BroadcastReceiver<ApiBroadcastItem> receiver);

// The completion of a spawned connection coroutine: what escaped it is logged at ERROR as "<what>: <its
// text>"; nothing when it returned. With `cancellation_ends_it`, the operation_aborted of a cancellation
// its owner asked for is its normal end and not logged.
void log_escaped_exception(std::exception_ptr error, std::string_view what, bool cancellation_ends_it = false);

}  // namespace tessaly::api::detail

// The WebSocket's closing handshake tears down the buffered layer through its socket.
namespace boost::beast {
void teardown(role_type role, tessaly::api::detail::ApiSocket& socket, error_code& ec);

template <class TeardownHandler>
void async_teardown(role_type role, tessaly::api::detail::ApiSocket& socket, TeardownHandler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, socket.next_layer().next_layer(), std::forward<TeardownHandler>(handler));
}
}  // namespace boost::beast
