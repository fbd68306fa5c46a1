#pragma once

// A loopback HTTP server for one request that holds the end of its answer until the test releases it, so
// a transfer can be caught mid-body without any timing; or answers at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tessaly::app::testing {

// Serves one connection on 127.0.0.1: reads the request (its body by its Content-Length), writes `head`,
// then waits for `release()` before writing `tail` and closing.
class HeldServer {
 public:
  // Writes all of `response` at once.
  explicit HeldServer(std::string response) : HeldServer(std::move(response), std::string()) { release(); }
  HeldServer(std::string head, std::string tail) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, head = std::move(head), tail = std::move(tail)] { serve(head, tail); });
  }
  ~HeldServer() {
    release();
    // A client that never came: wake the accept.
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path = "/models/a.onnx") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void release() {
    std::call_once(released_, [this] { release_.set_value(); });
  }
  // Whether a client connected. Read after the client's transfer has ended, it says whether one was made.
  bool accepted() const { return accepted_.load(); }
  const std::string& request() {
    release();
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve(const std::string& head, const std::string& tail) {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    accepted_.store(true);
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (request_.size() < wanted) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
      const auto head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos && wanted == std::string::npos) {
        std::size_t content_length = 0;
        const auto at = request_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) content_length = std::stoul(request_.substr(at + 16));
        wanted = head_end + 4 + content_length;
      }
    }
    (void)::write(connection, head.data(), head.size());
    release_.get_future().wait();
    (void)::write(connection, tail.data(), tail.size());
    ::shutdown(connection, SHUT_RDWR);
    ::close(connection);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::atomic<bool> accepted_{false};
  std::promise<void> release_;
  std::once_flag released_;
  std::thread thread_;
};

inline std::string ok_head(std::size_t length) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", length);
}

}  // namespace tessaly::app::testing
