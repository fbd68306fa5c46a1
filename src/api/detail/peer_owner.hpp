#pragma once

// Who owns the other end of a loopback TCP connection, and who holds the port the server would listen on.
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG) look a socket up by its address and port and report
// its owner's uid and inode: no text to parse. Internal to the server.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tessaly::api::detail {

// The uid that owns the socket at `peer` connected to `local` (both as this side sees them, IPv4 or IPv6),
// from the kernel's answer alone. Fails with a short reason naming what was found when the kernel knows
// no such socket, when the socket is not a live one (connected, or with only its sending side shut, and
// held by a process: not closed, orphaned or a time-wait remnant), or when the query itself fails.
// Thread-safe: each call has a netlink socket of its own.
std::expected<uid_t, std::string> loopback_peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                                                      const boost::asio::ip::tcp::endpoint& local);

// What listens on `port` of 127.0.0.1 (or of every address, IPv4 or IPv6), and so keeps the server from
// binding it: the socket's owner from the kernel's answer, and, when the socket is among the open files of a
// process this user may look into (/proc/<pid>/fd), that process's id and command name.
struct PortHolder {
  uid_t uid = 0;
  std::optional<pid_t> pid;
  std::string command;  // /proc/<pid>/comm, empty without a pid
};
// None when the kernel shows no such listener (or cannot be asked).
std::optional<PortHolder> loopback_port_holder(std::uint16_t port);

}  // namespace tessaly::api::detail
