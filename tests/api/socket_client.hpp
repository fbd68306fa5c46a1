#pragma once

// A raw TCP client for the server tests: blocking POSIX sockets, so the tests control every byte they
// send (malformed handshakes, unmasked frames) and read exactly what the server wrote.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::api::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago (the kernel's choice for port 0).
std::uint16_t free_port();

// A listening socket on 127.0.0.1:`port`, held to keep the port taken.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_ = -1;
};

// The errno of a connect to `address` (an IPv4 or IPv6 literal) at `port`, or 0 when it connected.
int connect_error(const char* address, std::uint16_t port);

// The number of open descriptors of this process.
std::size_t open_descriptor_count();

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; fails the current test when it cannot.
  explicit RawClient(std::uint16_t port);
  // Takes over a socket connected elsewhere (by another process, say).
  static RawClient adopt(int fd);
  RawClient(RawClient&& other) noexcept;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // Reads until the peer closes (or `limit` bytes).
  std::string read_to_end(std::size_t limit = 1 << 20);
  // Reads one HTTP/1.1 answer: its head and a body of its Content-Length.
  std::string read_http_response();
  // Reads exactly `n` bytes; nothing when the peer closed first.
  std::optional<std::string> read_exact(std::size_t n);
  // Shuts the sending side (the peer reads an end of stream).
  void shutdown_send();
  // Closes with a reset instead of an orderly close.
  void abort();
  void close();
  int fd() const { return fd_; }

 private:
  RawClient() = default;
  int fd_ = -1;
  std::string pending_;
};

// One WebSocket frame as a client writes it: FIN set, masked (with a zero key unless given) unless
// `masked` is false.
std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool masked = true);
// Only the head of a frame of `size` payload bytes, masked with a zero key (so the payload goes as is).
std::string websocket_frame_head(std::uint8_t opcode, std::uint64_t size);

struct WebSocketFrame {
  std::uint8_t opcode = 0;
  std::string payload;
  friend bool operator==(const WebSocketFrame&, const WebSocketFrame&) = default;
};
// The next frame the server sent, or nothing when the connection ended first.
std::optional<WebSocketFrame> read_websocket_frame(RawClient& client);

// Whether the server at `server_port` has accepted `client`'s connection: its end of it is held by a
// socket of the process (a connection still in the listen queue belongs to no socket, inode 0 in
// /proc/net/tcp).
bool accepted_by_server(const RawClient& client, std::uint16_t server_port);

// The handshake of an API client for version 3.
std::string websocket_handshake_request();
// Connects, sends the handshake and reads the 101 answer.
void open_websocket(RawClient& client);

}  // namespace tessaly::api::testing
