#include "api/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "api/detail/connection_slot.hpp"
#include "api/detail/http_connection.hpp"
#include "api/detail/peer_owner.hpp"
#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tessaly::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string_view error_kind(int err) {
  switch (err) {
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    default:
      return "Other";
  }
}

// What holds the port, as far as this user may see it.
std::string port_holder_text(std::uint16_t port) {
  const auto holder = detail::loopback_port_holder(port);
  if (!holder) return "what holds it cannot be seen";
  if (holder->pid) return fmt::format("it is held by `{}` (process {})", holder->command, *holder->pid);
  if (holder->uid == ::geteuid()) return "it is held by a process of this user that cannot be named";
  return fmt::format("it is held by a process of another user (uid {})", holder->uid);
}

// The program runs on without the API: one line that names the address, the system's reason and, for a
// port in use, what holds it.
void log_bind_failure(std::uint16_t port, int err) {
  const std::string held = err == EADDRINUSE ? "; " + port_holder_text(port) : std::string();
  TESSALY_ERROR(
      "failed to bind to address 127.0.0.1:{}: {} (os error {}, kind {}){}. The program runs on without "
      "the local API",
      port, std::system_category().message(err), err, error_kind(err), held);
}

// Opened by hand: close-on-exec, so programs the application starts never inherit it. SO_REUSEADDR lets a
// restarted program bind while the last run's connections sit in TIME_WAIT (about 60 s); on Linux it never
// lets a second socket bind a port that one listens on. A failure gives the system's error number.
std::expected<tcp::acceptor, int> open_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(errno);
  const auto fail = [fd](int err) {
    ::close(fd);
    return std::unexpected(err);
  };
  const int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return fail(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail(errno);
  if (::listen(fd, kApiListenBacklog) != 0) return fail(errno);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) return fail(ec.value());
  return acceptor;
}

// Refused, reset and aborted connections are the client's business; anything else (out of descriptors,
// say) is logged and paced.
bool is_client_side_accept_error(int err) {
  return err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED || err == EINTR || err == EPROTO;
}

}  // namespace

ApiPeerCheck ApiPeerCheck::own_user() { return {::geteuid()}; }

asio::awaitable<void> run_api_server(std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop_receiver) {
  TESSALY_INFO("Starting API server on port {}", kApiPort);
  co_await serve_api(std::move(shared), std::move(stop_receiver), kApiPort);
}

std::size_t api_connection_capacity(std::uint64_t open_file_limit) {
  if (open_file_limit <= kApiReservedDescriptors + kApiDescriptorsPerConnection) return 1;
  const std::uint64_t fit = (open_file_limit - kApiReservedDescriptors) / kApiDescriptorsPerConnection;
  return static_cast<std::size_t>(std::min<std::uint64_t>(fit, kApiMaxConnections));
}

asio::awaitable<void> serve_api(std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop_receiver,
                                std::uint16_t port, ApiPeerCheck peers) {
  const auto executor = co_await asio::this_coro::executor;
  auto opened = open_listener(executor, port);
  if (!opened) {
    log_bind_failure(port, opened.error());
    co_return;
  }
  tcp::acceptor acceptor = std::move(*opened);
  detail::HttpServer server(shared, peers.admitted_uid);
  // Emptied once the stop is seen: from then on only connections already waiting are taken.
  std::optional<ApiStopReceiver> stop(std::move(stop_receiver));
  const std::size_t capacity = api_connection_capacity(core::open_file_limit());
  auto [freed_sender, freed] = core::unbounded_channel<detail::SlotFreed>();
  std::size_t serving = 0;
  TESSALY_DEBUG("API server listening on 127.0.0.1:{}, serving at most {} connections at once", port, capacity);

  const auto take_stop = [&stop] {
    TESSALY_INFO("Shutting down API server");
    TESSALY_DEBUG("shutdown signal received, starting graceful shutdown");
    stop.reset();
  };

  for (;;) {
    while (freed.try_recv()) --serving;
    if (serving >= capacity) {
      // Full: the next connection waits in the listen queue until one ends, or is dropped at the stop.
      if (!stop) break;
      TESSALY_DEBUG("API server serving {} connections, its most; the next waits in the listen queue", serving);
      // Both results are kept, as below; a cancelled wait takes nothing from its channel.
      auto [order, freed_error, freed_result, stop_error, stop_result] =
          co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, freed.async_recv(), asio::deferred),
                                                           asio::co_spawn(executor, stop->async_recv(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (!freed_error && freed_result) --serving;
      if (!stop_error) take_stop();
      continue;
    }
    // A ready connection is taken before the stop is looked at, so one that arrives together with the stop
    // is still served.
    const int client = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      ++serving;
      // Each connection runs on a strand of its own.
      server.serve(tcp::socket(asio::make_strand(shared->runtime.io()), tcp::v4(), client),
                   detail::ConnectionSlot(freed_sender));
      if (!stop) break;
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!stop) break;
      // Both results are kept: a stop taken by its wait while a connection won the race would be lost with
      // `||`. A cancelled stop wait takes nothing from the channel.
      auto [order, wait_error, stop_error, stop_result] =
          co_await asio::experimental::make_parallel_group(
              acceptor.async_wait(tcp::acceptor::wait_read, asio::deferred),
              asio::co_spawn(executor, stop->async_recv(), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      // A stop, or the handle gone (the channel closed): both end the serving.
      if (!stop_error) take_stop();
      continue;
    }
    if (is_client_side_accept_error(err)) continue;
    TESSALY_ERROR("accept error: {}", std::system_category().message(err));
    // The stop is not watched during the pause: one that arrives meanwhile is seen right after it.
    asio::steady_timer pause(executor, std::chrono::seconds(1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  acceptor.close();
  co_await server.shutdown();
}

}  // namespace tessaly::api
