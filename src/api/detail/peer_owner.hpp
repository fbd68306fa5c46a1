#pragma once

// Who owns the other end of a loopback TCP connection. The kernel's socket diagnostics (NETLINK_SOCK_DIAG)
// look the client's socket up by its address and port and report its owner's uid: one request and one
// answer, no text to parse. Internal to the server.

#include <sys/types.h>

#include <expected>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tessaly::api::detail {

// The uid that owns the socket at `peer` connected to `local` (both as this side sees them, IPv4 or IPv6).
// Fails with a short reason when the kernel knows no such socket, when it is only a closing remnant that
// has no owner any more, or when the query itself fails. Thread-safe: each call has a netlink socket of
// its own.
std::expected<uid_t, std::string> loopback_peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                                                      const boost::asio::ip::tcp::endpoint& local);

}  // namespace tessaly::api::detail
