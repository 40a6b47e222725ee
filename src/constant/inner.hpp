// The inner hand-off: the engine's own code hands an outgoing TCP connection to the tunnel as an
// engine-internal request and gets back the near end of an in-memory pipe at once; the tunnel
// relays the far end through the proxy the rules (or a named proxy) choose.
#pragma once

#include <string>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "constant/tunnel.hpp"

namespace ferrox::constant::inner {

// Fills the slot the hand-off reads its tunnel from (done while a configuration is applied).
void New(constant::TunnelPtr tunnel);
// The tunnel of the slot; nullptr before the first configuration.
constant::TunnelPtr Tunnel();

// A connection to `address` (host:port) through `tunnel`, by the rules or through `proxy` when it is
// not empty. Fails only for a missing tunnel ("tunnel uninitialized") or an unparsable address; a
// refused connection shows as the pipe closing.
Result<common::net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, const std::string& address,
                                       const std::string& proxy);

}  // namespace ferrox::constant::inner
