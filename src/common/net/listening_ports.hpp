// The TCP ports on which this process's own listening sockets are bound, whatever their address.
// An outgoing connection to any other port cannot be accepted by the process itself, so whoever
// watches for its own connections coming back (the direct adapter's loopback detector) need not
// note it.
#pragma once

#include <cstdint>
#include <memory>

namespace ferrox::common::net {

// Holds `port` as listened on for as long as the handle lives; holds of one port add up (several
// sockets, one per thread, share one).
using PortHold = std::shared_ptr<const void>;
PortHold HoldListeningPort(uint16_t port);

// Whether a listening socket of this process holds `port`. One relaxed load.
bool IsListeningPort(uint16_t port);

}  // namespace ferrox::common::net
