// HTTP proxy and SOCKS clients on one TCP port, told apart by the first byte of each connection.
#pragma once

#include <span>

#include "listener/proxy_server.hpp"

namespace ferrox::listener::mixed {


// Which protocol a connection speaks, from its first byte.
enum class FirstByte {
  kSocks4,
  kSocks5,
  kHttp,  // anything else
};
FirstByte Classify(std::byte first);

// The mixed server; "DEFAULT-MIXED" without additions.
Result<StreamServerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings);

// Peeks the first byte and hands the connection, byte unread, to the SOCKS4, SOCKS5 or HTTP
// handling; a connection that ends before it is closed.
Task<void> handleConn(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      Additions additions);

}  // namespace ferrox::listener::mixed
