#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server_test_support.hpp"

namespace tessaly::api {
namespace {

using namespace testing;

// A socket of this process listening on `port` of `address` (an IPv4 or IPv6 literal; IPv6 dual-stack).
class Listening {
 public:
  Listening(const char* address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); ::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      EXPECT_EQ(::inet_pton(AF_INET6, address, &v6->sin6_addr), 1) << address;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      size = sizeof *v6;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int no = 0;
    if (storage.ss_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size), 0) << address << ": " << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 1), 0) << std::strerror(errno);
  }
  ~Listening() { ::close(fd_); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  int fd_ = -1;
};

// A port held by another socket, bound to the loopback itself or to every address: the task ends at once,
// with one ERROR line naming the port and the process that holds it (here, this one), and no panic.
TEST(ApiServerLife, APortAlreadyTakenEndsTheTaskWithOneLineNamingThePortAndItsHolder) {
  std::string command;
  std::getline(std::ifstream("/proc/self/comm"), command);
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(address);
    LogWatch log;
    const std::uint16_t port = free_port();
    Listening taken(address, port);
    ApiServerHandle server = spawn_api_server(core::Runtime::global(), ignore_message, serve_on(port));
    const auto outcome = server.task().wait();
    ASSERT_TRUE(outcome.has_value()) << (outcome.error().is_panic() ? outcome.error().panic->payload.value_or("") : "");
    EXPECT_THAT(log.api_messages(core::log::Level::Error),
                ::testing::ElementsAre(
                    fmt::format("failed to bind to address 127.0.0.1:{}: Address already in use (os error 98, "
                                "kind AddrInUse); it is held by `{}` (process {}). The program runs on "
                                "without the local API",
                                port, command, ::getpid())));
    server.stop();  // the channel is closed: ignored
  }
  // The process runs on: another server binds a free port and answers.
  TestServer other;
  EXPECT_EQ(connect_error("127.0.0.1", other.port), 0);
}

// Whether a TCP socket in TIME_WAIT has 127.0.0.1:`port` as its own end (the test's precondition, read
// from /proc/net/tcp: "0100007F:PORT" in hex, state 06).
bool time_wait_on(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, peer, state;
    fields >> slot >> own >> peer >> state;
    if (own == local && state == "06") return true;
  }
  return false;
}

TEST(ApiServerLife, ARestartBindsWhileTheLastRunsConnectionsAreInTimeWait) {
  LogWatch log;
  const std::uint16_t port = free_port();
  {
    ApiServerHandle first = spawn_api_server(core::Runtime::global(), ignore_message, serve_on(port));
    log.wait_for("API server listening");
    RawClient client(port);
    // The server closes first, so its end of the connection goes to TIME_WAIT.
    client.send("GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));
    client.close();
    auto task = first.task();
    first.stop();
    ASSERT_TRUE(task.wait().has_value());
  }
  // The client's last FIN crosses the loopback on its own time: wait for the state (bounded).
  // A read of the table can miss a socket while others change, so the read that found it is the one checked.
  bool waiting = false;
  for (int i = 0; i < 10000 && !(waiting = time_wait_on(port)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waiting);

  ApiServerHandle again = spawn_api_server(core::Runtime::global(), ignore_message, serve_on(port));
  // Listening, or ended with the bind failure (bounded only against a hang).
  auto task = again.task();
  for (int i = 0; i < 6000 && log.count("API server listening") < 2; ++i) {
    const auto outcome = task.wait_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(!outcome.has_value() && outcome.error().is_timed_out())
        << (!outcome.has_value() && outcome.error().is_panic() ? outcome.error().panic->payload.value_or("")
                                                               : "it ended");
  }
  ASSERT_EQ(log.count("API server listening"), 2u);
  RawClient client(port);
  client.send("GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(client.read_http_response().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(ApiServerLife, ListensOnTheIpv4LoopbackOnly) {
  TestServer server;
  EXPECT_EQ(connect_error("127.0.0.1", server.port), 0);
  EXPECT_NE(connect_error("::1", server.port), 0);
}

TEST(ApiServerLife, TheConnectionsServedAtOnceFitTheDescriptorLimit) {
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, 1},       // nothing to spare: one at a time, never none
      {258, 1},     // the reserve and one connection
      {264, 4},     // the reserve and four
      {512, 128},   // (512 - 256) / 2
      {1024, 128},  // capped
      {1048576, 128},
  };
  for (const auto& [limit, capacity] : cases) EXPECT_EQ(api_connection_capacity(limit), capacity) << limit;
}

// Under a limit of 262 descriptors the server serves three connections at once: a fourth waits, unaccepted,
// until one of them ends.
TEST(ApiServerLife, AConnectionPastTheCapacityWaitsUntilOneEnds) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = kApiReservedDescriptors + 3 * kApiDescriptorsPerConnection;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    TestServer server;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);  // read by the server when it started
    std::vector<RawClient> sessions;
    for (int i = 0; i < 3; ++i) {
      sessions.emplace_back(server.port);
      open_websocket(sessions.back());
    }
    server.log.wait_for("API server serving 3 connections, its most");
    RawClient waiting(server.port);
    waiting.send("GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Still in the listen queue: the kernel completed its connection, the server has not taken it.
    EXPECT_TRUE(accepted_by_server(sessions.back(), server.port));
    EXPECT_FALSE(accepted_by_server(waiting, server.port));
    sessions.front().close();
    EXPECT_TRUE(waiting.read_http_response().starts_with("HTTP/1.1 200 OK\r\n"));
    for (auto& session : sessions) session.close();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(ApiServerLife, StopEndsTheTaskAndClosesTheListeningSocket) {
  TestServer server;
  server.handle->stop();
  server.handle->stop();
  EXPECT_TRUE(server.handle->task().wait().has_value());
  EXPECT_EQ(server.log.count("Shutting down API server"), 1u);
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
}

TEST(ApiServerLife, DroppingTheHandleStopsTheServer) {
  TestServer server;
  auto task = server.handle->task();
  server.handle.reset();
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_EQ(server.log.count("Shutting down API server"), 1u);
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
}

TEST(ApiServerLife, AStopClosesIdleKeepAliveConnectionsAtOnce) {
  // Many connections and rounds: a connection's wait for its next request could wake with nothing to
  // read (the threads decide when), after which it no longer counted as idle and the stop waited for it.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    TestServer server;
    std::vector<RawClient> clients;
    for (int i = 0; i < 10; ++i) {
      clients.emplace_back(server.port);
      clients.back().send("GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_TRUE(clients.back().read_http_response().starts_with("HTTP/1.1 200 OK\r\n"));
    }
    auto task = server.handle->task();
    server.handle->stop();
    // Only a guard against a hang: the task returns as soon as the idle connections are closed.
    const auto outcome = task.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(outcome.has_value()) << "the stop waited for idle connections";
    for (auto& client : clients) EXPECT_EQ(client.read_to_end(), "");
  }
}

// The frame types of an HTTP/2 byte stream (9-byte frame heads).
std::vector<int> http2_frame_types(std::string_view bytes) {
  std::vector<int> types;
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::uint8_t>(bytes[0]) << 16) |
                               (static_cast<std::uint8_t>(bytes[1]) << 8) | static_cast<std::uint8_t>(bytes[2]);
    types.push_back(static_cast<std::uint8_t>(bytes[3]));
    bytes.remove_prefix(std::min(bytes.size(), 9 + length));
  }
  return types;
}

TEST(ApiServerLife, AStopSendsAnIdleHttp2ConnectionAGoawayAndClosesIt) {
  TestServer server;
  RawClient client(server.port);
  // The preface and an empty SETTINGS frame; the server's own SETTINGS shows its session runs.
  client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
  const auto head = client.read_exact(9);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ((*head)[3], '\x04');
  const std::size_t length = static_cast<std::uint8_t>((*head)[2]);
  ASSERT_TRUE(client.read_exact(length).has_value());
  auto task = server.handle->task();
  server.handle->stop();
  const auto types = http2_frame_types(client.read_to_end());
  EXPECT_NE(std::find(types.begin(), types.end(), 0x7), types.end());  // GOAWAY, then the end
  EXPECT_TRUE(task.wait().has_value());
}

// At the stop no read waits any more: a request that has arrived whole is answered, one its client has
// not finished sending (a stalled client, say) is dropped, and the task returns.
TEST(ApiServerLife, AStopEndsEveryReadAndAnswersOnlyWhatHasArrived) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::string answer_begins;  // empty: closed without an answer
    bool goaway = false;
  };
  const std::vector<Case> cases = {
      {"a whole request", "GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"half a request head", "GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"a head and part of its body",
       "POST /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789", ""},
      {"part of the HTTP/2 preface", preface.substr(0, 10), ""},
      // Read as HTTP/1.1 it would be a request line of an unknown version, answered 400.
      {"the HTTP/2 preface's first line", preface.substr(0, 16), ""},
      // The server's own SETTINGS, then its GOAWAY (type 7) end the answer.
      {"an HTTP/2 frame without its payload", preface + std::string("\0\0\x06\x04\0\0\0\0\0", 9),
       std::string("\0\0", 2), true},
  };
  TestServer server;
  std::vector<RawClient> clients;
  for (const auto& c : cases) {
    clients.emplace_back(server.port);
    clients.back().send(c.sent);
  }
  // Connections are accepted in order: once this one is answered, the server serves every one above.
  RawClient probe(server.port);
  probe.send("GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(probe.read_http_response().starts_with("HTTP/1.1 200 OK\r\n"));
  auto task = server.handle->task();
  server.handle->stop();
  // Only a guard against a hang: a read that waited for the rest of a request held the task for good.
  const auto outcome = task.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(outcome.has_value()) << "the stop waited for a request that was never finished";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string answer = clients[i].read_to_end();
    if (cases[i].answer_begins.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_TRUE(answer.starts_with(cases[i].answer_begins)) << answer;
    }
    if (cases[i].goaway) {
      const auto types = http2_frame_types(answer);
      EXPECT_NE(std::ranges::find(types, 0x7), types.end());
    }
  }
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
}

TEST(ApiServerLife, AStopLeavesOpenWebSocketSessionsAlone) {
  std::vector<std::string> seen;
  auto [sender, receiver] = core::unbounded_channel<std::string>();
  auto shared_sender = std::make_shared<core::Sender<std::string>>(std::move(sender));
  TestServer server([shared_sender](std::span<const std::uint8_t> bytes) -> ApiMessageResult {
    (void)shared_sender->send(std::string(bytes.begin(), bytes.end()));
    return {};
  });
  RawClient client(server.port);
  open_websocket(client);
  client.send(websocket_frame(0x2, "before"));
  EXPECT_EQ(receiver.recv(), core::RecvResult<std::string>("before"));
  auto task = server.handle->task();
  server.handle->stop();
  EXPECT_TRUE(task.wait().has_value());  // returns without waiting for the session
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
  server.handle.reset();
  client.send(websocket_frame(0x2, "after"));  // the client goes on
  EXPECT_EQ(receiver.recv(), core::RecvResult<std::string>("after"));
  client.send(websocket_frame(0x8, ""));
  EXPECT_EQ(read_websocket_frame(client), (WebSocketFrame{0x8, "\x03\xE8"}));
}

}  // namespace
}  // namespace tessaly::api
