// The cost per connection of the local API's peer check (the kernel's socket diagnostics asked who owns
// the client's socket): 1,000 connect cycles against the real server with the check, against the same
// server admitting every local process (the server as it was before the check). Two cycles, each
// measured in the same iteration against both servers in turn, so the machine's load weighs on both alike:
//   - preflight: connect, GET /?api_version=3 with "Connection: close", read the answer to its end, close;
//   - WebSocket: connect, the API handshake, a close frame each way, the end of the stream, close (the
//     cycle of the API's load test).
// The ratio checked/unchecked is the figure: 1.00 means the check costs nothing measurable. Beside them,
// the check alone (one owner query of a connected loopback socket), whose time over the unchecked
// preflight cycle's is the least the check can add.
//
//   ninja -C <build dir> api_connect_bench && <build dir>/bench/api_connect_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/detail/peer_owner.hpp"
#include "api/server.hpp"
#include "api/server_shared.hpp"
#include "benchmark_main.hpp"

namespace tessaly::api {
namespace {

constexpr int kCycles = 1000;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A blocking client socket; throws when the server cannot be reached.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `done` says the bytes so far are enough, or the end of the stream.
  template <class Done>
  std::string read_until(Done done) {
    std::string out;
    char buffer[4096];
    while (!done(out)) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

void preflight_cycle(std::uint16_t port) {
  Client client(port);
  client.send("GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string answer = client.read_until([](const std::string&) { return false; });
  if (!answer.ends_with("{\"status\":\"ok\"}")) throw std::runtime_error("not served: " + answer);
}

void websocket_cycle(std::uint16_t port) {
  Client client(port);
  client.send(
      "GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  const std::string head = client.read_until([](const std::string& s) { return s.find("\r\n\r\n") != s.npos; });
  if (!head.starts_with("HTTP/1.1 101 ")) throw std::runtime_error("no protocol switch: " + head);
  // A masked close frame (zero key) with the code 1000; the server answers it and ends the stream.
  client.send(std::string("\x88\x82\0\0\0\0\x03\xE8", 8));
  const std::string rest = client.read_until([](const std::string&) { return false; });
  if (!rest.starts_with("\x88\x02\x03\xE8")) throw std::runtime_error("no close frame");
}

// A real server on a port of its own, served until destroyed.
struct Server {
  explicit Server(ApiPeerCheck peers) : port(free_port()) {
    handle.emplace(spawn_api_server(
        core::Runtime::global(), [](std::span<const std::uint8_t>) -> ApiMessageResult { return {}; },
        [port = port, peers](std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop) {
          return serve_api(std::move(shared), std::move(stop), port, peers);
        }));
    // Listening once a connection is taken (bounded against a server that never comes up).
    for (int i = 0; i < 10000; ++i) {
      try {
        Client probe(port);
        return;
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    throw std::runtime_error("the server did not come up");
  }
  ~Server() {
    auto task = handle->task();
    handle.reset();
    (void)task.wait_for(std::chrono::seconds(10));
  }
  std::uint16_t port;
  std::optional<ApiServerHandle> handle;
};

std::map<std::string, std::pair<double, double>> micros_per_connection;  // name -> (checked, unchecked)

template <class Cycle>
void run(benchmark::State& state, const std::string& name, Cycle cycle) {
  Server checked(ApiPeerCheck::own_user());
  Server unchecked(ApiPeerCheck{});
  double checked_us = 0;
  double unchecked_us = 0;
  const auto timed = [&](std::uint16_t port) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) cycle(port);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  try {
    for (auto _ : state) {
      // Alternating which goes first keeps a warm cache from favouring one.
      if (state.iterations() % 2 == 0) {
        checked_us += timed(checked.port);
        unchecked_us += timed(unchecked.port);
      } else {
        unchecked_us += timed(unchecked.port);
        checked_us += timed(checked.port);
      }
    }
  } catch (const std::runtime_error& e) {
    return state.SkipWithError(e.what());
  }
  const double connections = static_cast<double>(state.iterations()) * kCycles;
  micros_per_connection[name] = {checked_us / connections, unchecked_us / connections};
  state.counters["checked_us"] = checked_us / connections;
  state.counters["unchecked_us"] = unchecked_us / connections;
  state.counters["ratio"] = checked_us / unchecked_us;
}

double micros_per_query = 0;

void BM_PeerOwnerQuery(benchmark::State& state) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::tcp::socket client(io);
  asio::ip::tcp::socket accepted(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(accepted);
  const auto peer = accepted.remote_endpoint();
  const auto local = accepted.local_endpoint();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto owner = detail::loopback_peer_owner(peer, local);
    if (!owner) return state.SkipWithError(owner.error().c_str());
    benchmark::DoNotOptimize(*owner);
  }
  micros_per_query = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
}

void BM_PreflightCycles(benchmark::State& state) { run(state, "preflight", preflight_cycle); }
void BM_WebSocketCycles(benchmark::State& state) { run(state, "WebSocket", websocket_cycle); }

BENCHMARK(BM_PeerOwnerQuery)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_PreflightCycles)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_WebSocketCycles)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace tessaly::api

int main(int argc, char** argv) {
  if (const auto stop = tessaly::bench::read_benchmark_arguments(argc, argv)) return *stop;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, figures] : tessaly::api::micros_per_connection) {
    const auto [checked, unchecked] = figures;
    std::printf("%s: %d cycles %.1f ms with the peer check, %.1f ms without; checked/unchecked %.3f\n", name.c_str(),
                tessaly::api::kCycles, checked * tessaly::api::kCycles / 1000.0,
                unchecked * tessaly::api::kCycles / 1000.0, checked / unchecked);
  }
  const auto preflight = tessaly::api::micros_per_connection.find("preflight");
  if (tessaly::api::micros_per_query > 0 && preflight != tessaly::api::micros_per_connection.end()) {
    std::printf("the owner query alone: %.1f us, %.3f of an unchecked preflight cycle\n",
                tessaly::api::micros_per_query, tessaly::api::micros_per_query / preflight->second.second);
  }
  return 0;
}
