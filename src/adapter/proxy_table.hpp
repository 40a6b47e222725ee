// The routing core whose proxy table the outbounds and DNS upstreams consult by name: an outbound
// that dials through another proxy ("dialer-proxy"), the groups' "COMPATIBLE" stand-in and a name
// server reached through a proxy. The parses that build them cannot name the engine, so the
// engine's wiring (hub/wiring.cpp) fills this at start.
#pragma once

#include "tunnel/tunnel.hpp"

namespace ferrox::adapter {

void SetProxyTable(tunnel::TunnelPtr t);
// Empty until the wiring ran: a dial through a named proxy then finds none.
tunnel::TunnelPtr ProxyTable();

}  // namespace ferrox::adapter
