// The local SOCKS server: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, and the SOCKS5 UDP relay
// socket started beside it on the same address.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "common/net/netip.hpp"
#include "listener/proxy_server.hpp"
#include "listener/packet_server.hpp"

namespace ferrox::listener::socks {


// The SOCKS server; "DEFAULT-SOCKS" without additions.
Result<StreamServerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings);

// Serve one connection whose first byte (4 or 5) was only peeked.
Task<void> HandleSocks4(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                        Additions additions);
Task<void> HandleSocks5(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                        Additions additions);

// Client addresses with a live UDP ASSOCIATE connection: the relays take datagrams from these
// only, so a SOCKS port is not an open UDP relay for whoever can reach it.
bool HasAssociation(const common::net::IPAddr& ip);

// The SOCKS5 UDP relay.
using UDPListener = PacketServer;
using UDPListenerPtr = std::shared_ptr<UDPListener>;

// Binds the relay on `address` and starts reading; "DEFAULT-SOCKS" without additions.
Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, Additions additions);

}  // namespace ferrox::listener::socks
