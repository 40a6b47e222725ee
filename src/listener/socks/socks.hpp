// The local SOCKS server: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, and the SOCKS5 UDP relay
// socket started beside it on the same address.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/netip.hpp"
#include "listener/http/listener.hpp"

namespace ferrox::listener::socks {

using Additions = http::Additions;
using Listener = http::Listener;
using ListenerPtr = http::ListenerPtr;

// The SOCKS server; "DEFAULT-SOCKS" without additions.
Result<ListenerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings);

// Serve one connection whose first byte (4 or 5) was only peeked.
Task<void> HandleSocks4(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                        Additions additions);
Task<void> HandleSocks5(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                        Additions additions);

// Client addresses with a live UDP ASSOCIATE connection: the relays take datagrams from these
// only, so a SOCKS port is not an open UDP relay for whoever can reach it.
bool HasAssociation(const common::net::IPAddr& ip);

// The SOCKS5 UDP relay.
class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  // The relay socket's local address.
  std::string Address() const;
  std::string RawAddress() const { return addr_; }
  Error Close();

  struct Private {};
  UDPListener(Private, common::net::PacketConnPtr pc, std::string addr) : pc_(std::move(pc)), addr_(std::move(addr)) {}

 private:
  friend Result<std::shared_ptr<UDPListener>> NewUDP(std::string_view, constant::TunnelPtr, Additions);
  static Task<void> ReadLoop(std::shared_ptr<UDPListener> self, constant::TunnelPtr tunnel, Additions additions);

  common::net::PacketConnPtr pc_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

// Binds the relay on `address` and starts reading; "DEFAULT-SOCKS" without additions.
Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, Additions additions);

// Sends one datagram on a socket that several tasks reply through at once: a datagram write is
// atomic in the kernel, so it goes straight to the descriptor. A full send buffer drops it, as the
// network would.
Task<IoResult> SendDatagram(common::net::PacketConn& pc, std::span<const std::byte> data, const common::net::Addr& to);

}  // namespace ferrox::listener::socks
