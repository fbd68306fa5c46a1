#pragma once

// The HTTP side of the server: one task per accepted connection, and the graceful shutdown that tells
// every open connection to finish its exchange and waits until none is left.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/detail/connection_slot.hpp"
#include "api/detail/routes.hpp"
#include "api/server_shared.hpp"
#include "core/channel.hpp"

namespace tessaly::api::detail {

class HttpConnection;

// Thread rule: used by the server task only (its strand); the connections it starts run on strands of
// their own and reach it through nothing but the drain channel.
class HttpServer {
 public:
  // Serves only clients whose socket `admitted_uid` owns; nothing serves every client.
  HttpServer(std::shared_ptr<ApiServerShared> shared, std::optional<std::uint32_t> admitted_uid);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the connection on a task of its own, which holds `slot` until the socket is closed. The socket
  // must have a strand of its own as executor.
  void serve(boost::asio::ip::tcp::socket socket, ConnectionSlot slot);

  // Tells every open HTTP connection to finish (no further request, no read that waits: what a client
  // has already sent is still read and a request it completes answered) and returns when all have ended.
  // Upgraded connections are no longer counted.
  boost::asio::awaitable<void> shutdown();

  // What each open connection holds a sender of.
  struct Open {};

 private:
  std::shared_ptr<ApiServerShared> shared_;
  std::shared_ptr<const RouteConfig> config_;
  std::optional<std::uint32_t> admitted_uid_;
  // Every connection holds a clone of `open_` until it ends or is upgraded; the channel closes for
  // `drained_` when the last one is gone.
  std::optional<core::Sender<Open>> open_;
  core::Receiver<Open> drained_;
  std::vector<std::weak_ptr<HttpConnection>> connections_;
};

}  // namespace tessaly::api::detail
