// Fixed-target tunnels: every TCP connection or UDP datagram arriving on a local address goes to
// one target through the tunnel, by the rules or through a named proxy. No LAN gate, no
// authentication, no default inbound name.
#pragma once

#include "listener/proxy_server.hpp"
#include "listener/packet_server.hpp"

namespace ferrox::listener::tunnel {


// "invalid target address %s"
Error ErrInvalidTarget(std::string_view target);

// A server that forwards everything it takes to one target, through one proxy or the rules.
template <typename Server>
class Forwarder {
 public:
  Forwarder(std::shared_ptr<Server> server, std::string target, std::string proxy)
      : server_(std::move(server)), target_(std::move(target)), proxy_(std::move(proxy)) {}
  std::string Address() const { return server_->Address(); }
  std::string RawAddress() const { return server_->RawAddress(); }
  const std::string& Target() const { return target_; }
  const std::string& Proxy() const { return proxy_; }
  Error Close() { return server_->Close(); }
  bool Done() const { return server_->Done(); }

 private:
  std::shared_ptr<Server> server_;
  std::string target_;
  std::string proxy_;
};
using Listener = Forwarder<StreamServer>;
using ListenerPtr = std::shared_ptr<Listener>;
using PacketConn = Forwarder<PacketServer>;
using PacketConnPtr = std::shared_ptr<PacketConn>;

// A non-empty `proxy` puts the special proxy in front of the additions, so the rules are skipped.
Result<ListenerPtr> New(std::string_view address, std::string_view target, std::string_view proxy,
                        constant::TunnelPtr tunnel, Additions additions);
// Replies reach the client from the tunnel's own address, with no header added.
Result<PacketConnPtr> NewUDP(std::string_view address, std::string_view target, std::string_view proxy,
                             constant::TunnelPtr tunnel, Additions additions);

}  // namespace ferrox::listener::tunnel
