// A listener's REALITY settings checked and turned into the server's own: the key, the short ids,
// the names it answers itself, the clock limit, and the destination every other client is
// relayed to through the engine's own connections.
#pragma once

#include "base/result.hpp"
#include "component/tls/reality.hpp"
#include "listener/config/auth_server.hpp"

namespace ferrox::listener {

Result<component::tls::RealityServerConfigPtr> BuildReality(const config::RealityConfig& settings);

}  // namespace ferrox::listener
