// Sending one datagram at once from whichever task has it: a UDP send is atomic in the kernel, so
// it goes straight to the descriptor, without waiting, under the socket's close lock (a Close on
// another thread waits for it). A full send buffer drops it, as the network would; after Close,
// Error::Closed().
#pragma once

#include <span>

#include "common/net/conn.hpp"

namespace ferrox::common::net {

IoResult SendDatagram(PacketConn& pc, std::span<const std::byte> data, const Addr& to);

}  // namespace ferrox::common::net
