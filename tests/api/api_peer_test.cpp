// Only the program's own user's processes are served. A client socket made by another account (this
// binary again, under setpriv as that account, connects and hands its socket back) is closed before any
// byte is answered, whatever protocol it speaks; one of the server's own uid is served over HTTP/1.1,
// HTTP/2 and WebSocket. Root is not special.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "../support/read_file.hpp"
#include "api/detail/peer_owner.hpp"
#include "core/runtime.hpp"
#include "server_test_support.hpp"

extern char** environ;

namespace tessaly::api {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using boost::asio::ip::tcp;

constexpr std::uint32_t kNobody = 65534;
constexpr const char* kPortVariable = "TESSALY_TEST_PEER_PORT";
constexpr const char* kAttemptsVariable = "TESSALY_TEST_PEER_ATTEMPTS";
// The descriptor on which the other account's side hands its connected socket back.
constexpr int kHandOverFd = 3;

// The other account's side (ctest runs it alone, where it skips): connects to the server and hands the
// connected socket to its parent.
TEST(ApiPeerOtherAccountSide, ConnectsAndHandsItsSocketBack) {
  const char* port = std::getenv(kPortVariable);
  if (!port) GTEST_SKIP() << "run by the ApiPeer tests through setpriv";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ASSERT_EQ(::sendmsg(kHandOverFd, &message, 0), 1) << std::strerror(errno);
  ::close(fd);
}

// The other account's side of the closed-at-once clients: each attempt connects, sends a whole session
// (the handshake and one setCensorConfig message) in one write and closes at once.
TEST(ApiPeerOtherAccountSide, SendsAWholeSessionAndClosesAtOnce) {
  const char* port = std::getenv(kPortVariable);
  const char* attempts = std::getenv(kAttemptsVariable);
  if (!port || !attempts) GTEST_SKIP() << "run by the ApiPeer tests through setpriv";
  // [0, [{}]]: setCensorConfig with an empty configuration.
  const std::string session = websocket_handshake_request() + websocket_frame(0x2, std::string("\x92\x00\x91\x80", 4));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
  for (int i = 0, n = std::stoi(attempts); i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::send(fd, session.data(), session.size(), MSG_NOSIGNAL), static_cast<ssize_t>(session.size()))
        << std::strerror(errno);
    ::close(fd);
  }
}

std::uint16_t local_port(const RawClient& client) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A run of one of this binary's ApiPeerOtherAccountSide tests as `uid` (setpriv, as the elevation test
// runs its unprivileged side), with `variables` added to its environment and `hand_over` (unless -1) as
// its descriptor 3.
struct OtherAccountRun {
  pid_t pid = -1;
  fs::path output;
};

OtherAccountRun start_as(std::uint32_t uid, std::string_view side, const std::vector<std::string>& variables,
                         int hand_over) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  entries.insert(entries.end(), variables.begin(), variables.end());
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"setpriv",
                                   "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid),
                                   "--clear-groups",
                                   fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=ApiPeerOtherAccountSide." + std::string(side)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  OtherAccountRun run;
  run.output = fs::temp_directory_path() / ("tessaly-api-peer-" + std::to_string(::getpid()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (hand_over >= 0) posix_spawn_file_actions_adddup2(&actions, hand_over, kHandOverFd);
  const int spawned = ::posix_spawnp(&run.pid, "setpriv", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) run.pid = -1;
  return run;
}

// Waits for the run to end; one that failed fails the current test with its output.
void finish(const OtherAccountRun& run) {
  int status = 0;
  if (run.pid > 0) {
    EXPECT_EQ(::waitpid(run.pid, &status, 0), run.pid);
  }
  const std::string text = tessaly::testing::read_text(run.output);
  fs::remove(run.output);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

// A socket connected to 127.0.0.1:`port` by a process running as `uid`. The kernel keeps the socket's
// owner when it changes hands.
RawClient connect_as(std::uint32_t uid, std::uint16_t port) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const OtherAccountRun run = start_as(uid, "ConnectsAndHandsItsSocketBack",
                                       {std::string(kPortVariable) + "=" + std::to_string(port)}, pair[1]);
  ::close(pair[1]);

  // Ends with the socket, or with nothing when the child ended first (the end of the pair).
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  int fd = -1;
  if (run.pid > 0 && ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1) {
    if (const cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
  }
  ::close(pair[0]);
  finish(run);
  EXPECT_GE(fd, 0);
  return RawClient::adopt(fd);
}

// HTTP/2 with prior knowledge: the preface, empty SETTINGS and a GET /?api_version=3 on stream 1 (HPACK:
// :method GET and :scheme http from the static table, :path and :authority as literals).
std::string http2_preflight() {
  const auto literal = [](char index, std::string_view value) {
    return std::string(1, index) + static_cast<char>(value.size()) + std::string(value);
  };
  const std::string block =
      std::string("\x82\x86", 2) + literal('\x04', "/?api_version=3") + literal('\x01', "127.0.0.1");
  std::string frames = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  frames += std::string("\0\0", 2) + static_cast<char>(block.size()) + std::string("\x01\x05\0\0\0\x01", 6) + block;
  return frames;
}

// The payload of the first DATA frame the server sends on stream 1, or nothing when it closed first.
std::optional<std::string> http2_answer_body(RawClient& client) {
  for (;;) {
    const auto head = client.read_exact(9);
    if (!head) return std::nullopt;
    const std::size_t length = (static_cast<std::uint8_t>((*head)[0]) << 16) |
                               (static_cast<std::uint8_t>((*head)[1]) << 8) | static_cast<std::uint8_t>((*head)[2]);
    auto payload = client.read_exact(length);
    if (!payload) return std::nullopt;
    if ((*head)[3] == '\x00' && (*head)[8] == '\x01') return payload;
  }
}

enum class Protocol { Http1, Http2, WebSocket };

struct PeerCase {
  const char* name;
  std::optional<std::uint32_t> server_admits;  // nothing: the server's own uid
  std::uint32_t client_uid;
  bool served;
};

TEST(ApiPeer, OnlyClientsOfTheAdmittedUidAreServed) {
  const std::uint32_t own = ::geteuid();
  const std::vector<PeerCase> cases = {
      {"a client of the program's own uid", std::nullopt, own, true},
      {"a client of another account", std::nullopt, kNobody, false},
      // The program run as another account: root's processes are not let in either.
      {"a root client of a program run as nobody", kNobody, 0, false},
      {"that program's own account", kNobody, kNobody, true},
  };
  for (const auto& c : cases) {
    for (const Protocol protocol : {Protocol::Http1, Protocol::Http2, Protocol::WebSocket}) {
      SCOPED_TRACE(std::string(c.name) + (protocol == Protocol::Http1   ? " over HTTP/1.1"
                                          : protocol == Protocol::Http2 ? " over HTTP/2"
                                                                        : " over WebSocket"));
      auto [sender, messages] = core::unbounded_channel<std::string>();
      auto shared_sender = std::make_shared<core::Sender<std::string>>(std::move(sender));
      LogWatch log;
      const std::uint16_t port = free_port();
      const ApiPeerCheck peers = c.server_admits ? ApiPeerCheck{*c.server_admits} : ApiPeerCheck::own_user();
      std::optional<ApiServerHandle> server = spawn_api_server(
          core::Runtime::global(),
          [shared_sender](std::span<const std::uint8_t> bytes) -> ApiMessageResult {
            (void)shared_sender->send(std::string(bytes.begin(), bytes.end()));
            return {};
          },
          [port, peers](std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop) {
            return serve_api(std::move(shared), std::move(stop), port, peers);
          });
      log.wait_for("API server listening");

      RawClient client = connect_as(c.client_uid, port);
      switch (protocol) {
        case Protocol::Http1:
          client.send("GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
          if (c.served) {
            EXPECT_EQ(client.read_http_response(),
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                      "{\"status\":\"ok\"}");
          }
          break;
        case Protocol::Http2:
          client.send(http2_preflight());
          if (c.served) {
            EXPECT_EQ(http2_answer_body(client), std::optional<std::string>("{\"status\":\"ok\"}"));
          }
          break;
        case Protocol::WebSocket:
          client.send(websocket_handshake_request() + websocket_frame(0x2, "config"));
          if (c.served) {
            EXPECT_TRUE(client.read_http_response().starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
            EXPECT_EQ(messages.recv(), core::RecvResult<std::string>("config"));
          }
          break;
      }
      if (c.served) {
        EXPECT_TRUE(log.api_messages(core::log::Level::Warn).empty());
        client.close();
        // The session's last line, so that nothing of it reaches the next case's log.
        if (protocol == Protocol::WebSocket) log.wait_for("API client session ended");
      } else {
        // Closed without a byte (a reset, as the request was left unread), after one WARN naming the uid
        // (logged before the close). The client's own end of stream ends a connection that was served.
        client.shutdown_send();
        EXPECT_EQ(client.read_to_end(), "");
        EXPECT_EQ(log.api_messages(core::log::Level::Warn),
                  std::vector<std::string>{fmt::format(
                      "API connection from port {} refused: the client's socket belongs to uid {}, not to uid {}",
                      local_port(client), c.client_uid, c.server_admits.value_or(own))});
        // Nothing was routed, no session began and no message was handled.
        EXPECT_EQ(log.api_messages().size(), 1u);
        EXPECT_FALSE(messages.try_recv().has_value());
      }
      auto task = server->task();
      server.reset();
      EXPECT_TRUE(task.wait().has_value());
    }
  }
}

// Holds every worker thread of the run time, as a busy program would, until released: connections wait
// in the listening socket's queue meanwhile.
class BusyRuntime {
 public:
  BusyRuntime() {
    auto& runtime = core::Runtime::global();
    auto entered = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(runtime.worker_count()));
    const std::shared_future<void> released = released_.get_future().share();
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) {
      boost::asio::post(runtime.io(), [entered, released] {
        entered->count_down();
        released.wait();
      });
    }
    entered->wait();
  }
  ~BusyRuntime() { release(); }
  BusyRuntime(const BusyRuntime&) = delete;
  BusyRuntime& operator=(const BusyRuntime&) = delete;

  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// The client sockets towards 127.0.0.1:`port` that the kernel lists in FIN-WAIT-2 (/proc/net/tcp: the
// remote address "0100007F:PORT" in hex, state 05). The table is read in pieces while other programs'
// sockets come and go, so a socket can be listed twice: each is counted once, by its own address.
std::size_t fin_wait_2_towards(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  const std::string server = fmt::format("0100007F:{:04X}", port);
  std::set<std::string> clients;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, peer, state;
    fields >> slot >> own >> peer >> state;
    if (peer == server && state == "05") clients.insert(own);
  }
  return clients.size();
}

// A client that sends a whole session and closes at once leaves a socket that no process holds; once
// the server's side has acknowledged the close, the kernel reports the remnant in FIN-WAIT-2 with uid 0,
// whoever owned it. A program run as root (as the tests run) must not take that for its own, however late
// it looks: here the program is kept busy until every client has gone that far.
TEST(ApiPeer, ClientsThatCloseAtOnceAreNeverAdmitted) {
  constexpr std::size_t kBatches = 5;
  constexpr std::size_t kPerBatch = 100;  // within the listening backlog of 128
  constexpr std::string_view kRefused = "API connection from port ";
  for (const std::uint32_t client_uid : {kNobody, 1000u}) {
    for (std::size_t batch = 0; batch < kBatches; ++batch) {
      SCOPED_TRACE("clients of uid " + std::to_string(client_uid) + ", batch " + std::to_string(batch));
      auto [sender, messages] = core::unbounded_channel<std::string>();
      auto shared_sender = std::make_shared<core::Sender<std::string>>(std::move(sender));
      LogWatch log;
      // A port that no earlier connection's remnant still names (they last a minute), so that the count
      // below is this batch's own.
      std::uint16_t port = free_port();
      while (fin_wait_2_towards(port) != 0) port = free_port();
      std::optional<ApiServerHandle> server = spawn_api_server(
          core::Runtime::global(),
          [shared_sender](std::span<const std::uint8_t> bytes) -> ApiMessageResult {
            (void)shared_sender->send(std::string(bytes.begin(), bytes.end()));
            return {};
          },
          serve_on(port));
      log.wait_for("API server listening");

      BusyRuntime busy;
      finish(start_as(client_uid, "SendsAWholeSessionAndClosesAtOnce",
                      {std::string(kPortVariable) + "=" + std::to_string(port),
                       std::string(kAttemptsVariable) + "=" + std::to_string(kPerBatch)},
                      -1));
      // The server's side acknowledges a close on its own time (a delayed ACK): wait for the state
      // (bounded only against a hang).
      // A read can also miss a socket that moved while it ran, so the count that reached the batch is
      // the one checked.
      std::size_t closed = 0;
      for (int i = 0; i < 30000 && (closed = fin_wait_2_towards(port)) < kPerBatch; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(closed, kPerBatch);
      busy.release();

      // Each attempt ends in one of these: refused, admitted (the session's line), or an admitted
      // connection's failure.
      log.wait_for_any({kRefused, "API client connected to main route", "server connection error"}, kPerBatch);
      EXPECT_EQ(log.count("API client connected to main route"), 0u);
      const auto warnings = log.api_messages(core::log::Level::Warn);
      ASSERT_EQ(warnings.size(), kPerBatch);
      // Each refusal names what the kernel reported.
      const auto other = std::ranges::find_if(warnings, [&](const std::string& warning) {
        return !warning.starts_with(kRefused) ||
               !warning.ends_with(
                   " refused: the owner of the client's socket cannot be found (the socket is not a "
                   "live connection: FIN-WAIT-2, held by no process, uid 0)");
      });
      EXPECT_TRUE(other == warnings.end()) << *other;
      EXPECT_FALSE(messages.try_recv().has_value());
      auto task = server->task();
      server.reset();
      EXPECT_TRUE(task.wait().has_value());
    }
  }
}

// A connected pair on `address`: the client's socket and the accepted one.
struct LoopbackPair {
  explicit LoopbackPair(const char* address)
      : acceptor(io, tcp::endpoint(boost::asio::ip::make_address(address), 0)), client(io), accepted(io) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
  }
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket accepted;
};

TEST(ApiPeerOwner, TheKernelNamesTheOwnerOfAClientSocketOfEitherFamily) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    LoopbackPair pair(address);
    EXPECT_EQ(detail::loopback_peer_owner(pair.accepted.remote_endpoint(), pair.accepted.local_endpoint()),
              ::geteuid());
  }
}

TEST(ApiPeerOwner, AnUnknownOrClosedSocketHasNoOwner) {
  LoopbackPair pair("127.0.0.1");
  const auto peer = pair.accepted.remote_endpoint();
  const auto local = pair.accepted.local_endpoint();
  // The client's port towards another server port: no such socket.
  EXPECT_EQ(detail::loopback_peer_owner(peer, tcp::endpoint(local.address(), 1)),
            std::unexpected<std::string>("no such socket"));

  // A client that has only stopped sending still holds its socket, and waits for the answer.
  pair.client.shutdown(tcp::socket::shutdown_send);
  auto owner = detail::loopback_peer_owner(peer, local);
  EXPECT_EQ(owner, ::geteuid());

  // Closed by its client, the socket is held by no process: an orphan in FIN-WAIT-1, then, once the close
  // is acknowledged, the remnant the kernel keeps in FIN-WAIT-2, reported with uid 0 whoever owned it.
  pair.client.close();
  owner = detail::loopback_peer_owner(peer, local);
  ASSERT_FALSE(owner.has_value());
  EXPECT_TRUE(owner.error().starts_with("the socket is not a live connection: FIN-WAIT-")) << owner.error();
  EXPECT_TRUE(owner.error().find(", held by no process, uid ") != std::string::npos) << owner.error();

  // Once the server closes too, the client's end sits in TIME_WAIT.
  char byte = 0;
  boost::system::error_code ec;
  EXPECT_EQ(pair.accepted.read_some(boost::asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::eof);
  pair.accepted.close();
  // The last ACK crosses the loopback on its own time: wait for the state change (bounded).
  const std::unexpected<std::string> time_wait(
      "the socket is not a live connection: TIME-WAIT, held by no process, uid 0");
  owner = detail::loopback_peer_owner(peer, local);
  for (int i = 0; i < 10000 && owner != time_wait; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    owner = detail::loopback_peer_owner(peer, local);
  }
  EXPECT_EQ(owner, time_wait);
}

}  // namespace
}  // namespace tessaly::api
