/*
 * Opens, drives and inspects loopback TCP connections, and builds and parses HTTP and WebSocket
 * bytes by hand. A RawClient owns one descriptor, and its reads share pending_, which keeps bytes
 * received beyond what was asked for. That lets an HTTP answer and the frames behind it be read in
 * turn from one stream, so open_websocket comes first and read_websocket_frame after it. Failures
 * reported with ADD_FAILURE mark the test failed but do not stop it, so the calls after them still
 * run.
 */
#include "socket_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace tessaly::api::testing {

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind: " << errno;
  // Port 0 made bind pick a port; getsockname writes that choice back into address. Closing the
  // socket frees the port again, so it is not reserved for the caller.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

PortHolder::PortHolder(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Connections are never accepted here; listening is enough to keep another listener off the
  // port.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
    ADD_FAILURE() << "could not hold port " << port << ": " << std::strerror(errno);
  }
}

PortHolder::~PortHolder() { ::close(fd_); }

int connect_error(const char* address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (std::strchr(address, ':')) {
    family = AF_INET6;
    auto& a6 = reinterpret_cast<sockaddr_in6&>(storage);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a6.sin6_addr);
    length = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(storage);
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a4.sin_addr);
    length = sizeof a4;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // errno is copied before close, which could overwrite it.
  const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// On loopback both ends of the connection are in the table. The server's row is the one whose
// local port is the server's and whose remote port is the client's; the client's own row has them
// the other way round.
bool accepted_by_server(const RawClient& client, std::uint16_t server_port) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  EXPECT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);
  const unsigned client_port = ntohs(own.sin_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."; addresses as HEX_IP:HEX_PORT.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto port_of = [](const std::string& address) {
      // Ports in the table are hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
      return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (port_of(local) == server_port && port_of(remote) == client_port) return inode != "0";
  }
  ADD_FAILURE() << "no server side of the connection from port " << client_port;
  return false;
}

// The count includes the descriptor the iterator itself holds on the directory, so compare two
// counts rather than relying on one.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  // Without TCP_NODELAY the kernel may hold back small writes to merge them, which would blur
  // tests that send a message in pieces.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The client owns fd from here on and closes it when destroyed.
RawClient RawClient::adopt(int fd) {
  RawClient client;
  client.fd_ = fd;
  return client;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::abort() {
  // Lingering on with a zero timeout makes the close that follows send a reset, so the option must
  // be set first.
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  close();
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process. A call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "send: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// When the stream ends early, the bytes that did arrive stay in pending_, and a later read_to_end
// still returns them.
std::optional<std::string> RawClient::read_exact(std::size_t n) {
  while (pending_.size() < n) {
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string RawClient::read_to_end(std::size_t limit) {
  std::string out = std::move(pending_);
  pending_.clear();
  // The limit is checked between reads and does not trim: the last read may carry the result past
  // it.
  while (out.size() < limit) {
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::string RawClient::read_http_response() {
  std::string head;
  for (;;) {
    auto byte = read_exact(1);
    if (!byte) return head;
    head += *byte;
    if (head.ends_with("\r\n\r\n")) break;
  }
  std::size_t length = 0;
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, line break included; stoul skips the space before the
    // number.
    length = std::stoul(lower.substr(at + 17));
  }
  // A 101 answer has no body; what follows it is WebSocket frames, left for read_websocket_frame.
  if (head.starts_with("HTTP/1.1 101")) return head;
  auto body = read_exact(length);
  return head + body.value_or("<closed>");
}

// Sizes below 126 fit in the second byte; 126 there announces a 2-byte length and 127 an 8-byte
// one, high byte first. A size of 300 gives FE 01 2C, then the four mask key bytes.
std::string websocket_frame_head(std::uint8_t opcode, std::uint64_t size) {
  std::string head;
  head += static_cast<char>(0x80 | opcode);
  if (size < 126) {
    head += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    head += static_cast<char>(0x80 | 126);
    head += static_cast<char>(size >> 8);
    head += static_cast<char>(size & 0xFF);
  } else {
    head += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xFF);
  }
  head.append(4, '\0');
  return head;
}

std::string websocket_frame(std::uint8_t opcode, std::string_view payload, bool masked) {
  std::string frame = websocket_frame_head(opcode, payload.size());
  if (!masked) {
    // Unmasked frames lose the mask bit and the key, the head's last four bytes: a 5-byte payload
    // has 05 as its second byte instead of 85.
    frame[1] = static_cast<char>(frame[1] & 0x7F);
    frame.resize(frame.size() - 4);
  }
  return frame + std::string(payload);
}

std::optional<WebSocketFrame> read_websocket_frame(RawClient& client) {
  const auto head = client.read_exact(2);
  if (!head) return std::nullopt;
  WebSocketFrame frame;
  frame.opcode = static_cast<std::uint8_t>((*head)[0] & 0x0F);
  std::uint64_t size = static_cast<std::uint8_t>((*head)[1]) & 0x7F;
  if (size >= 126) {
    const auto extended = client.read_exact(size == 126 ? 2 : 8);
    if (!extended) return std::nullopt;
    size = 0;
    // The cast keeps bytes from 0x80 up from being sign-extended into the higher bits. 01 2C
    // becomes 1 * 256 + 44 = 300.
    for (const char c : *extended) size = (size << 8) | static_cast<std::uint8_t>(c);
  }
  auto payload = client.read_exact(size);
  if (!payload) return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

std::string websocket_handshake_request() {
  return "GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1:9455\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

void open_websocket(RawClient& client) {
  client.send(websocket_handshake_request());
  const std::string answer = client.read_http_response();
  if (!answer.starts_with("HTTP/1.1 101 ")) ADD_FAILURE() << "no protocol switch: " << answer;
}

}  // namespace tessaly::api::testing
