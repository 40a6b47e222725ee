// The bound on an inbound connection's protocol handshake. A client that connects and then sends
// nothing, or a greeting that announces more than it sends, would otherwise hold its descriptor
// for ever, and enough of them exhaust the process's descriptors for everyone.
//
// The accept path (StreamServer) arms the bound on every connection it hands to an inbound with a
// handshake; the inbound calls HandshakeDone once the handshake is through and the connection is
// about to carry the client's traffic, which from then on runs without a deadline. Deadlines run
// on the clock seam and forward through the wrappers (buffering, TLS, ciphers) to the socket, so
// either call may be made on any layer of the connection.
#pragma once

#include <chrono>

#include "common/net/conn.hpp"

namespace ferrox::listener {

inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(30);

// Reads from `conn` fail once kHandshakeTimeout has passed from now. Reads are what a stalled
// client holds us in; the handshake's replies are a few bytes that never wait on the client.
inline void ArmHandshake(common::net::Conn& conn) {
  conn.SetReadDeadline(common::net::DeadlineAfter(kHandshakeTimeout));
}

// The handshake is through: the connection's reads run on without the bound.
inline void HandshakeDone(common::net::Conn& conn) { conn.SetReadDeadline(common::net::kNoDeadline); }

}  // namespace ferrox::listener
