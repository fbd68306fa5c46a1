#include "api/detail/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>

#include <fmt/format.h>

namespace tessaly::api::detail {
namespace {

namespace asio = boost::asio;

// The kernel answers an exact lookup while it handles the request, so the answer is waiting when the send
// returns; the bound only keeps a kernel that behaves otherwise from hanging the connection.
constexpr int kAnswerWaitMs = 2000;

// The kernel's names of the TCP states (include/net/tcp_states.h), from 1 on.
constexpr std::array<std::string_view, 13> kStateNames = {
    "ESTABLISHED", "SYN-SENT", "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2",   "TIME-WAIT",     "CLOSE",
    "CLOSE-WAIT",  "LAST-ACK", "LISTEN",   "CLOSING",    "NEW-SYN-RECV", "BOUND-INACTIVE"};

std::string state_name(unsigned state) {
  if (state >= 1 && state <= kStateNames.size()) return std::string(kStateNames[state - 1]);
  return fmt::format("state {}", state);
}

std::string system_reason(std::string_view step, int err) {
  return fmt::format("{}: {}", step, std::system_category().message(err));
}

// Owns the netlink socket of one query.
class DiagSocket {
 public:
  DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void put_address(const asio::ip::address& address, __be32 (&out)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// Waits for the answer when it is not there yet (see kAnswerWaitMs); the number of bytes, or -1 and errno.
ssize_t receive_answer(int fd, std::span<char> buffer) {
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, kAnswerWaitMs) <= 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
}

// Each query has a socket of its own, so one sequence number serves.
constexpr std::uint32_t kRequestSequence = 1;

// A TCP request of `family` for the sockets in `states`, filled in by `fill`, sent to the kernel; false
// (with errno) when it cannot be.
template <class Fill>
bool send_request(int fd, int family, std::uint16_t flags, std::uint32_t states, Fill fill) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = kRequestSequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  fill(message.request);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// Whether a listener bound to `address` (the kernel's form, of `family`) takes 127.0.0.1's port too: one
// bound to 127.0.0.1 itself, to every address, or to the IPv4-mapped 127.0.0.1.
bool takes_the_loopback(int family, const __be32 (&address)[4]) {
  const __be32 loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return address[0] == loopback || address[0] == 0;
  const bool any = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
  const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) && address[3] == loopback;
  return any || mapped;
}

struct Listener {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The first listening TCP socket of `family` on `port` that takes the loopback's port, from a dump of the
// kernel's listeners on that port.
std::optional<Listener> loopback_listener(int family, std::uint16_t port) {
  DiagSocket diag;
  if (diag.fd() < 0) return std::nullopt;
  // The kernel keeps to the port itself for listeners (and the check below does again).
  const auto on_port = [port](inet_diag_req_v2& request) { request.id.idiag_sport = htons(port); };
  if (!send_request(diag.fd(), family, NLM_F_REQUEST | NLM_F_DUMP, 1u << TCP_LISTEN, on_port)) return std::nullopt;
  // The dump comes in as many answers as it takes; the rest of it goes with the socket.
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  for (;;) {
    ssize_t size = receive_answer(diag.fd(), buffer);
    if (size <= 0) return std::nullopt;
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, size);
         header = NLMSG_NEXT(header, size)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto& socket = *static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (ntohs(socket.id.idiag_sport) == port && takes_the_loopback(family, socket.id.idiag_src))
        return Listener{static_cast<uid_t>(socket.idiag_uid), socket.idiag_inode};
    }
  }
}

// The process among whose open files the socket `inode` is, when it is one this user may look into.
std::optional<pid_t> process_holding(std::uint64_t inode) {
  namespace fs = std::filesystem;
  const std::string wanted = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  for (auto process = fs::directory_iterator("/proc", ec); !ec && process != fs::directory_iterator();
       process.increment(ec)) {
    const std::string name = process->path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    std::error_code fd_ec;
    for (auto fd = fs::directory_iterator(process->path() / "fd", fd_ec); !fd_ec && fd != fs::directory_iterator();
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd->path(), link_ec) == wanted) return pid;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortHolder> loopback_port_holder(std::uint16_t port) {
  auto listener = loopback_listener(AF_INET, port);
  if (!listener) listener = loopback_listener(AF_INET6, port);
  if (!listener) return std::nullopt;
  PortHolder holder{.uid = listener->uid, .pid = process_holding(listener->inode), .command = {}};
  if (holder.pid) {
    std::ifstream comm(fmt::format("/proc/{}/comm", *holder.pid));
    std::getline(comm, holder.command);
  }
  return holder;
}

std::expected<uid_t, std::string> loopback_peer_owner(const asio::ip::tcp::endpoint& peer,
                                                      const asio::ip::tcp::endpoint& local) {
  if (peer.address().is_v4() != local.address().is_v4()) return std::unexpected("the two ends' families differ");
  DiagSocket diag;
  if (diag.fd() < 0) return std::unexpected(system_reason("socket diagnostics unavailable", errno));

  // An exact lookup (no dump flag): the socket whose own end is `peer` and whose other end is `local`.
  const auto between = [&](inet_diag_req_v2& request) {
    request.id.idiag_sport = htons(peer.port());
    request.id.idiag_dport = htons(local.port());
    put_address(peer.address(), request.id.idiag_src);
    put_address(local.address(), request.id.idiag_dst);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  };
  const int family = peer.address().is_v4() ? AF_INET : AF_INET6;
  if (!send_request(diag.fd(), family, NLM_F_REQUEST, ~0u, between)) {
    return std::unexpected(system_reason("socket diagnostics request failed", errno));
  }
  alignas(nlmsghdr) std::array<char, 4096> buffer{};
  ssize_t size = receive_answer(diag.fd(), buffer);
  if (size < 0) return std::unexpected(system_reason("socket diagnostics answer failed", errno));

  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, size);
       header = NLMSG_NEXT(header, size)) {
    if (header->nlmsg_seq != kRequestSequence) continue;
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      if (err == ENOENT) return std::unexpected("no such socket");
      return std::unexpected(system_reason("socket diagnostics refused the request", err));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto& found = *static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (ntohs(found.id.idiag_sport) != peer.port() || ntohs(found.id.idiag_dport) != local.port()) continue;
    // Only a live socket names its owner: connected (or with only its sending side shut, its client still
    // waiting for the answer) and held by a process (it has an inode). What is left of a closed one (an
    // orphan, or the remnant the kernel keeps in FIN-WAIT-2 or TIME-WAIT) belongs to no one; the remnant
    // reports uid 0 whoever owned it, which a program run as root would take for its own.
    const bool held = found.idiag_inode != 0;
    const bool connected = found.idiag_state == TCP_ESTABLISHED || found.idiag_state == TCP_FIN_WAIT1 ||
                           found.idiag_state == TCP_FIN_WAIT2;
    if (!connected || !held) {
      return std::unexpected(fmt::format("the socket is not a live connection: {}, held by {}, uid {}",
                                         state_name(found.idiag_state), held ? "a process" : "no process",
                                         found.idiag_uid));
    }
    return static_cast<uid_t>(found.idiag_uid);
  }
  return std::unexpected("no answer for the socket");
}

}  // namespace tessaly::api::detail
