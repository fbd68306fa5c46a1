#pragma once

// Who owns the other end of a loopback TCP connection. The kernel's socket diagnostics (NETLINK_SOCK_DIAG)
// look the client's socket up by its address and port and report its owner's uid: one request and one
// answer, no text to parse. Internal to the server.

#include <sys/types.h>

#include <expected>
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

}  // namespace tessaly::api::detail
