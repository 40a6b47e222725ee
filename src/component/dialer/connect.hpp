// The socket level of a dial: one TCP or UDP socket of the dialer's settings connected to one
// address.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "common/net/netip.hpp"
#include "common/sockopt/socket_config.hpp"
#include "context/context.hpp"

namespace ferrox::component::dialer {

// A TCP connection to ip:port from a socket with `d`'s keep-alive, controls and local address;
// errors read "dial <network> <target>: …" (an empty target: ip:port as text). `ctx` (optional)
// cancels the wait for the connection.
Task<Result<common::net::ConnPtr>> ConnectTcp(context::ContextPtr ctx, std::string network, common::net::IPAddr ip,
                                              uint16_t port, std::string target, const common::sockopt::SocketDialer& d);
// A UDP socket connected to ip:port, with `d`'s controls and local address.
Task<Result<common::net::ConnPtr>> ConnectUdp(context::ContextPtr ctx, std::string network, common::net::IPAddr ip,
                                              uint16_t port, std::string target, const common::sockopt::SocketDialer& d);

}  // namespace ferrox::component::dialer
