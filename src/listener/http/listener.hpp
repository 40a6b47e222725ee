// The local HTTP proxy server, and the start-up and accept loop that the SOCKS and mixed servers
// share with it: bind, optional TLS (client certificates included), the LAN gate, and one task per
// accepted connection. REALITY and ECH are refused until the TLS stack that serves them exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "base/result.hpp"
#include "common/net/listener.hpp"
#include "constant/tunnel.hpp"
#include "listener/auth/auth.hpp"
#include "listener/config/auth_server.hpp"
#include "listener/stream_server.hpp"

namespace ferrox::component::tls {
struct Config;
}

namespace ferrox::listener::http {

using Additions = std::vector<adapter::inbound::Addition>;
// Serves one accepted connection to its end; owns the connection.
using ConnHandler = std::function<Task<void>(common::net::ConnPtr conn, constant::TunnelPtr tunnel,
                                             auth::AuthStorePtr store, Additions additions)>;

inline constexpr std::string_view kErrRealityCertificate = "certificate is unavailable in reality";
inline constexpr std::string_view kErrRealityClientAuth = "client-auth is unavailable in reality";

// The server TLS settings of `settings` (certificate, client certificates; REALITY and ECH
// refused), or none when no certificate is set. The protocol servers take theirs from here too.
Result<std::shared_ptr<component::tls::Config>> BuildServerTls(const config::AuthServer& settings);

// A TCP server of the HTTP, SOCKS or mixed kind (the three share this shape).
using Listener = StreamServer;

// Binds `settings.Listen`, prepares TLS and starts accepting; each admitted connection is served
// by `handler` in a task of its own. Without additions the server is a default one, tagging its
// connections with `default_name`; default servers and servers on the default store are under
// the LAN gate. What was bound is closed again when a later step fails.
Result<std::shared_ptr<Listener>> StartServer(constant::TunnelPtr tunnel, Additions additions,
                                              const config::AuthServer& settings, std::string_view default_name,
                                              ConnHandler handler);
using ListenerPtr = std::shared_ptr<Listener>;

// The HTTP proxy server; "DEFAULT-HTTP" without additions.
Result<ListenerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings);

// Serves HTTP proxy requests on one client connection until it ends (the mixed server hands it a
// connection whose first byte was only peeked). The caller's accept path has armed the handshake
// bound (listener/handshake.hpp) for the first request head; later heads are bounded here.
Task<void> HandleConn(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      Additions additions);

}  // namespace ferrox::listener::http
