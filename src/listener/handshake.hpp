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

// Both directions of `conn` fail once kHandshakeTimeout has passed from now.
inline void ArmHandshake(common::net::Conn& conn) { conn.SetDeadline(common::net::DeadlineAfter(kHandshakeTimeout)); }

// The handshake is through: the connection runs on without the bound.
inline void HandshakeDone(common::net::Conn& conn) { conn.SetDeadline(common::net::kNoDeadline); }

}  // namespace ferrox::listener
