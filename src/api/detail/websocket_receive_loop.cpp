#include "api/detail/websocket_session.hpp"

#include <memory>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include "core/runtime.hpp"

namespace tessaly::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using core::log::EnteredSpan;
using core::log::SpanHandle;

void warn_non_binary(const SpanHandle& span) {
  const EnteredSpan entered(span);
  TESSALY_WARN("Received non-binary message from API client, ignoring it");
}

namespace {

asio::awaitable<void> close_unsaved(ApiWebSocket& socket, const SpanHandle& span) {
  // Bounds the closing handshake: a client that never answers the close does not keep its socket.
  socket.set_option(websocket::stream_base::timeout{kApiCloseTimeout, websocket::stream_base::none(), false});
  auto [ec] =
      co_await socket.async_close(websocket::close_reason(websocket::close_code::internal_error, kApiNotSavedReason),
                                  asio::as_tuple(asio::use_awaitable));
  const EnteredSpan entered(span);
  if (ec) TESSALY_DEBUG("WebSocket client did not complete the closing handshake: {}", ec.message());
}

}  // namespace

asio::awaitable<void> api_client_receive_loop(std::shared_ptr<ApiWebSocket> socket,
                                              std::shared_ptr<ApiServerShared> shared, SpanHandle span) {
  // Set once the client's Close frame has arrived. The callback runs only inside this loop's reads; the
  // flag is shared because the stream keeps the callback after the loop.
  auto client_closed = std::make_shared<bool>(false);
  socket->control_callback([span, client_closed](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) *client_closed = true;
    warn_non_binary(span);
  });
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await socket->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // The closing handshake is done: the stream's end, not an error.
    if (ec == websocket::error::closed) co_return;
    if (ec) {
      const EnteredSpan entered(span);
      // A client that has sent its Close frame is leaving: that it does not wait for the answer (its
      // socket gone, the answer reset) is no fault of the program.
      if (*client_closed) {
        TESSALY_DEBUG("WebSocket client left during the closing handshake: {}", ec.message());
      } else {
        TESSALY_ERROR("WebSocket error: reading a message: {}", ec.message());
      }
      co_return;
    }
    if (!socket->got_binary()) {
      warn_non_binary(span);
      buffer.clear();
      continue;
    }
    // The handler takes the application state's lock and writes files: it runs on the blocking pool so
    // that no worker thread waits on that lock, and the next message is read only once it has returned.
    auto message = std::make_shared<beast::flat_buffer>(std::move(buffer));
    buffer = beast::flat_buffer();
    auto job = shared->runtime.spawn_blocking([shared, message = std::move(message), span]() mutable {
      const EnteredSpan entered(span);
      const auto data = message->cdata();
      auto result = shared->message_handler(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      message.reset();
      if (result) return true;
      TESSALY_ERROR("Error handling message: {}", render_error_report(result.error().error));
      return result.error().kind == ApiMessageFailure::Kind::Refused;
    });
    // A refused message changed nothing and the session goes on. A change that was not saved (or a handler
    // that panicked, reported by the panic hook) ends the session with 1011, so that a client never takes
    // the normal end of its session for its changes being saved.
    const auto outcome = co_await job.join();
    if (outcome && *outcome) continue;
    co_await close_unsaved(*socket, span);
    co_return;
  }
}

}  // namespace tessaly::api::detail
