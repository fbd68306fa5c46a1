#pragma once

// HTTP/2 with prior knowledge: a connection that opens with the 24-byte client preface is served by an
// nghttp2 server session over the same socket. Every stream is routed like a plain request (no upgrade
// exists in HTTP/2), so it gets the preflight answers.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/detail/routes.hpp"

namespace tessaly::api::detail {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Thread rule: used on the socket's strand only.
class Http2Connection {
 public:
  // `received` holds what was read so far, the preface included.
  Http2Connection(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& received,
                  std::shared_ptr<const RouteConfig> config);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves until the client goes or the session is over; errors are logged as "server connection error".
  boost::asio::awaitable<void> run();

  // The graceful stop: a GOAWAY; streams whose requests have arrived are answered, nothing more is waited
  // for, then the connection closes.
  void finish();

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

}  // namespace tessaly::api::detail
