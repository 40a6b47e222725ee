// Two datagram connections joined in memory: what one writes to an address, the other reads as
// coming from that address. A server hands one end to code that expects a socket (its UDP
// sessions) and the other to a packet flow reader (the tunnel).
#pragma once

#include <utility>

#include "common/net/conn.hpp"

namespace ferrox::transport::hysteria {

// Each direction holds at most 1024 datagrams; more are dropped, as a socket would.
std::pair<common::net::PacketConnPtr, common::net::PacketConnPtr> PacketPipe(const Executor& ex,
                                                                             common::net::Addr local);

}  // namespace ferrox::transport::hysteria
