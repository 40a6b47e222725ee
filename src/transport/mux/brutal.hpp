// The fixed-rate (Brutal) exchange of the multiplexer session layer: right after a session starts,
// the client opens one stream named kBrutalExchangeName and sends its receive rate; the server
// switches its socket to a fixed send rate and answers with its own receive rate, or refuses.
#pragma once

#include <string_view>

#include "transport/mux/session.hpp"
#include "transport/mux/stream_request.hpp"

namespace ferrox::transport::mux {

inline constexpr std::string_view kBrutalExchangeName = "_BrutalBwExchange";

struct BrutalOptions {
  bool enabled = false;
  uint64_t send_bps = 0;     // bytes per second
  uint64_t receive_bps = 0;  // bytes per second
};

// Switches the kernel socket beneath `conn` (through its wrappers) to the fixed-rate congestion
// control at `rate` bytes per second; the cause when the socket or the kernel cannot.
Error SetBrutal(const common::net::Conn& conn, uint64_t rate);
// Its step on kernel socket `fd`, one form per system (brutal_socket.cpp, brutal_socket_windows.cpp).
Error SetBrutalOnSocket(int fd, uint64_t rate);

bool IsBrutalExchange(const StreamRequest& request);

// The client's exchange on a new session over `carrier`. Fails with "remote error: " and the
// server's text when the server refuses; a local socket that cannot switch is only logged.
Task<Error> ClientBrutalExchange(Session& session, const BrutalOptions& options, const common::net::Conn& carrier);

// The server's answer on the exchange stream (its request read; the stream answers the success
// status in front of its first write).
Task<void> ServeBrutalExchange(common::net::ConnPtr stream, const BrutalOptions& options,
                               const common::net::Conn& carrier);

}  // namespace ferrox::transport::mux
