// The dialer the upstream DNS clients reach their servers with: directly (optionally bound to an
// interface, resolving the server's name with the DNS module's own resolver), through a fixed
// adapter, through a named proxy, or through the proxy the rules choose ("RULES"). Connections
// through a proxy are engine-internal: logged and listed like tunnel connections, not admitted,
// sniffed or retried, and not added to the global totals.
#pragma once

#include <memory>
#include <string>

#include "component/resolver/resolver.hpp"
#include "constant/adapters.hpp"
#include "tunnel/statistic/tracker.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::tunnel {

class DNSDialer {
 public:
  DNSDialer(TunnelPtr tunnel, std::shared_ptr<component::resolver::Resolver> r, constant::ProxyAdapterPtr adapter,
            std::string proxy_name)
      : tunnel_(std::move(tunnel)), r_(std::move(r)), adapter_(std::move(adapter)), name_(std::move(proxy_name)) {}

  // A stream to `address` (host:port); for a network without "tcp" a datagram connection bound to
  // the server, read and written as a stream of datagrams.
  Task<Result<common::net::ConnPtr>> DialContext(context::ContextPtr ctx, std::string network, std::string address);
  Task<Result<common::net::PacketConnPtr>> ListenPacket(context::ContextPtr ctx, std::string network,
                                                        std::string address);

 private:
  struct Choice {
    constant::ProxyAdapterPtr proxy;  // nullptr: dial directly
    constant::RulePtr rule;
    std::string interface_name;
  };
  Task<Result<Choice>> Choose(const context::ContextPtr& ctx, const constant::MetadataPtr& md);
  // A tracked datagram session through the chosen proxy, logged like a tunnel dial.
  Task<Result<std::shared_ptr<statistic::UDPTracker>>> ListenThrough(const context::ContextPtr& ctx, const Choice& c,
                                                                      const constant::MetadataPtr& md);
  Task<Error> ResolveDst(const context::ContextPtr& ctx, constant::Metadata& md);

  TunnelPtr tunnel_;
  std::shared_ptr<component::resolver::Resolver> r_;
  constant::ProxyAdapterPtr adapter_;
  std::string name_;
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

// A dialer over the routing core `tunnel`; with none, over an empty one (no proxy is found by name).
DNSDialerPtr NewDNSDialer(TunnelPtr tunnel, std::shared_ptr<component::resolver::Resolver> r,
                          constant::ProxyAdapterPtr adapter, std::string proxy_name);

}  // namespace ferrox::tunnel
