#include "api/detail/websocket_session.hpp"

#include <sys/random.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "core/panic.hpp"

namespace boost::beast {
void teardown(role_type role, tessaly::api::detail::ApiSocket& socket, error_code& ec) {
  using websocket::teardown;
  teardown(role, socket.next_layer().next_layer(), ec);
}
}  // namespace boost::beast

namespace tessaly::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using core::log::EnteredSpan;
using core::log::SpanHandle;

// From the kernel's random source, which is cryptographically strong and needs no seeding.
std::uint64_t random_client_id() {
  std::uint64_t id = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&id);
  std::size_t filled = 0;
  while (filled < sizeof id) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof id - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      TESSALY_PANIC("getrandom failed: {}", std::generic_category().message(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return id;
}

// The session span, or none when INFO spans would reach no sink. Opened and closed at once: its handle
// is entered around each synchronous stretch of the receive loop, since a coroutine changes threads at
// every suspension and spans are per thread.
SpanHandle session_span(const std::string& route, std::uint64_t id) {
  if (!core::log::enabled(core::log::Level::Info)) return {};
  const core::log::Span span("api_server_message_handler", {{"route", route}, {"id", std::to_string(id)}});
  return span.handle();
}

}  // namespace

void log_escaped_exception(std::exception_ptr error, std::string_view what, bool cancellation_ends_it) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (cancellation_ends_it && e.code() == asio::error::operation_aborted) return;
    TESSALY_ERROR("{}: {}", what, e.what());
  } catch (const std::exception& e) {
    TESSALY_ERROR("{}: {}", what, e.what());
  } catch (...) {
    TESSALY_ERROR("{}: unknown exception", what);
  }
}

asio::awaitable<void> api_client_send_loop(std::shared_ptr<ApiWebSocket> socket, std::string route,
                                           core::BroadcastReceiver<ApiBroadcastItem> receiver) {
  socket->text(true);  // this loop writes every message the server sends
  for (;;) {
    auto item = co_await receiver.async_recv();
    if (!item) co_return;  // closed, or lagged: a lagged receiver is not brought up to date
    if (item->key != route) continue;
    auto [ec, written] = co_await socket->async_write(asio::buffer(item->payload), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> handle_api_websocket(std::shared_ptr<ApiWebSocket> socket, std::string route,
                                           std::shared_ptr<ApiServerShared> shared) {
  const std::uint64_t id = random_client_id();
  shared->clients.register_client(route, id);
  auto receiver = shared->broadcast_sender.subscribe();
  const SpanHandle span = session_span(route, id);

  const auto executor = co_await asio::this_coro::executor;
  enum class Loop { Send, Receive };
  auto [ended_sender, ended] = core::unbounded_channel<Loop>();
  asio::cancellation_signal stop_sending;
  asio::co_spawn(executor, api_client_send_loop(socket, route, std::move(receiver)),
                 asio::bind_cancellation_slot(stop_sending.slot(), [ended_sender](std::exception_ptr error) {
                   // Cancelled by this session once the client's receive side ended.
                   log_escaped_exception(error, "WebSocket send loop error", true);
                   (void)ended_sender.send(Loop::Send);
                 }));
  asio::co_spawn(executor, api_client_receive_loop(socket, shared, span), [ended_sender](std::exception_ptr error) {
    log_escaped_exception(error, "WebSocket receive loop error");
    (void)ended_sender.send(Loop::Receive);
  });
  { auto gone = std::move(ended_sender); }
  socket.reset();

  const auto first = co_await ended.async_recv();
  shared->clients.unregister_client(route, id);
  // A client gone from the receive side takes the send side with it, so its connection closes now rather
  // than when the broadcast channel does.
  if (first == core::RecvResult<Loop>(Loop::Receive)) stop_sending.emit(asio::cancellation_type::terminal);
  // The other loop: a receive loop that outlived its send loop goes on until its own end.
  (void)co_await ended.async_recv();
  shared.reset();
  TESSALY_DEBUG("API client session ended");
}

}  // namespace tessaly::api::detail
