// The local HTTP proxy server.
#pragma once

#include "listener/proxy_server.hpp"

namespace ferrox::listener::http {

// The HTTP proxy server; "DEFAULT-HTTP" without additions.
Result<StreamServerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings);

// Serves HTTP proxy requests on one client connection until it ends (the mixed server hands it a
// connection whose first byte was only peeked). The caller's accept path has armed the handshake
// bound (listener/handshake.hpp) for the first request head; later heads are bounded here.
Task<void> HandleConn(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      Additions additions);

}  // namespace ferrox::listener::http
