// The start-up and accept loop the HTTP, SOCKS and mixed proxy servers (and the redirecting,
// transparent and tunnel inbounds on their side) share: bind, optional TLS (client certificates included), the LAN gate, and one task per
// accepted connection.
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

namespace ferrox::listener {

using Additions = std::vector<adapter::inbound::Addition>;
// Serves one accepted connection to its end; owns the connection.
using ConnHandler = std::function<Task<void>(common::net::ConnPtr conn, constant::TunnelPtr tunnel,
                                             auth::AuthStorePtr store, Additions additions)>;

inline constexpr std::string_view kErrRealityCertificate = "certificate is unavailable in reality";
inline constexpr std::string_view kErrRealityClientAuth = "client-auth is unavailable in reality";

// The server TLS settings of `keys` (certificate with its ECH keys, client certificates) or of
// `reality`, or none when neither a certificate nor REALITY is set. The protocol servers take
// theirs from here too.
Result<std::shared_ptr<component::tls::Config>> BuildServerTls(const config::TlsKeys& keys,
                                                                const config::RealityConfig& reality = {});

// Binds `settings.Listen`, prepares TLS and starts accepting; each admitted connection is served
// by `handler` in a task of its own. Without additions the server is a default one, tagging its
// connections with `default_name`; default servers and servers on the default store are under
// the LAN gate. What was bound is closed again when a later step fails.
Result<StreamServerPtr> StartProxyServer(constant::TunnelPtr tunnel, Additions additions,
                                         const config::AuthServer& settings, std::string_view default_name,
                                         ConnHandler handler);

}  // namespace ferrox::listener
