/*
 * Opens the streams and datagram sockets that DNS upstreams are reached over, first picking a
 * route and then dialling along it. DialContext and ListenPacket turn the address into a metadata
 * record, let Choose settle on a proxy, an interface name or a plain direct dial, and hand the
 * record to the proxy or the address to the component dialer. The record is shared and changes on
 * the way: resolving fills in its destination IP and choosing a named proxy marks it. Sessions
 * through a proxy are logged and wrapped in a tracker, while direct ones are returned as the
 * dialer gives them.
 */
#include "tunnel/dns_dialer.hpp"

#include "common/net/bind_packet_conn.hpp"
#include "component/dialer/dialer.hpp"
#include "log/log.hpp"
#include "tunnel/road.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace ferrox::tunnel {

namespace dialer = component::dialer;

namespace {

Error NoUDP(const constant::ProxyAdapter& proxy) {
  return Error::Format("proxy adapter [{}] UDP is not supported", proxy.Name());
}

}  // namespace

DNSDialerPtr NewDNSDialer(TunnelPtr tunnel, std::shared_ptr<component::resolver::Resolver> r,
                          constant::ProxyAdapterPtr adapter, std::string proxy_name) {
  // Choose and the tracking code dereference tunnel_ without a check, so it must not stay null.
  if (!tunnel) tunnel = std::make_shared<Tunnel>();
  return std::make_shared<DNSDialer>(std::move(tunnel), std::move(r), std::move(adapter), std::move(proxy_name));
}

// Does nothing when the record already has an IP, so callers may repeat it without a second
// lookup.
Task<Error> DNSDialer::ResolveDst(const context::ContextPtr& ctx, constant::Metadata& md) {
  if (md.DstIP.IsValid()) co_return Error{};
  auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, md.Host, r_);
  if (!ip) co_return ip.error();
  md.DstIP = *ip;
  co_return Error{};
}

// Tries in a fixed order: the given adapter, an empty name (direct), the word RULES, a proxy of
// that name, and last an interface of that name. A name such as "eth1" that no proxy bears is
// therefore no error here; it leaves the proxy null and becomes interface_name.
Task<Result<DNSDialer::Choice>> DNSDialer::Choose(const context::ContextPtr& ctx, const constant::MetadataPtr& md) {
  Choice c;
  if (adapter_) {
    c.proxy = adapter_;
    co_return c;
  }
  if (name_.empty()) co_return c;
  if (name_ == "RULES") {
    // The rules are walked with the destination IP known; a failed lookup ends the dial before a
    // rule is tried.
    if (Error err = co_await ResolveDst(ctx, *md)) co_return err;
    auto route = co_await tunnel_->ResolveMetadata(md);
    if (!route) co_return route.error();
    c.proxy = route->proxy;
    c.rule = route->rule;
    co_return c;
  }
  if (auto proxy = tunnel_->FindProxy(name_)) {
    c.proxy = proxy;
    md->SpecialProxy = name_;
    co_return c;
  }
  c.interface_name = name_;
  co_return c;
}

Task<Result<std::shared_ptr<statistic::UDPTracker>>> DNSDialer::ListenThrough(const context::ContextPtr& ctx,
                                                                              const Choice& c,
                                                                              const constant::MetadataPtr& md) {
  // The proxy is dereferenced unchecked, so both callers test it for null before they come here.
  if (!c.proxy->SupportUDP()) co_return NoUDP(*c.proxy);
  auto pc = co_await c.proxy->ListenPacketContext(ctx, md);
  if (!pc) {
    LogMetadataErr(*md, c.rule.get(), *c.proxy, pc.error());
    co_return pc.error();
  }
  LogMetadata(*tunnel_, *md, c.rule.get(), **pc);
  co_return statistic::NewUDPTracker(*pc, tunnel_->Manager(), md, c.rule.get(), 0, 0, false);
}

Task<Result<common::net::ConnPtr>> DNSDialer::DialContext(context::ContextPtr ctx, std::string network,
                                                          std::string address) {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::kInner;
  if (Error err = md->SetRemoteAddress(address)) co_return err;
  // A search for the substring, so "tcp4" counts as a stream too; any other text, even an empty
  // one, takes the datagram path.
  const bool tcp = network.find("tcp") != std::string::npos;
  if (!tcp) {
    md->NetWork = constant::NetWork::kUDP;
    // The datagram paths below use md->AddrPort(), which needs an IP rather than a name.
    if (Error err = co_await ResolveDst(ctx, *md)) co_return err;
  }
  CO_TRY(Choice c, co_await Choose(ctx, md));
  // The choice lives in the coroutine frame and keeps the proxy alive across the awaits, so a raw
  // pointer is enough.
  constant::ProxyAdapter* proxy = c.proxy.get();
  std::vector<dialer::Option> options;
  if (!c.interface_name.empty()) options.push_back(dialer::WithInterface(c.interface_name));

  if (!tcp) {
    if (proxy != nullptr) {
      auto tracker = co_await ListenThrough(ctx, c, md);
      if (!tracker) co_return tracker.error();
      co_return common::net::NewBindPacketConn(*tracker, common::net::Addr::Udp(md->AddrPort()));
    }
    co_return co_await dialer::DialContext(ctx, network, md->AddrPort().String(), options);
  }

  if (proxy != nullptr) {
    // Such a proxy gets a bare IP: the name is resolved here and then cleared. Others receive the
    // record with its host name.
    if (proxy->IsL3Protocol(*md)) {
      if (Error err = co_await ResolveDst(ctx, *md)) co_return err;
      md->Host.clear();
    }
    auto conn = co_await proxy->DialContext(ctx, md);
    if (!conn) {
      LogMetadataErr(*md, c.rule.get(), *proxy, conn.error());
      co_return conn.error();
    }
    LogMetadata(*tunnel_, *md, c.rule.get(), **conn);
    co_return common::net::ConnPtr(
        statistic::NewTCPTracker(*conn, tunnel_->Manager(), md, c.rule.get(), 0, 0, false));
  }
  // Here the dialer gets the address with its name unresolved, so it needs r_ to look it up; the
  // direct datagram dial above passes a ready IP and port.
  options.push_back(dialer::WithResolver(r_));
  co_return co_await dialer::DialContext(ctx, network, address, options);
}

// Follows the datagram half of DialContext, but returns the tracker itself instead of binding it
// to the server, so the caller names the peer on each write.
Task<Result<common::net::PacketConnPtr>> DNSDialer::ListenPacket(context::ContextPtr ctx, std::string network,
                                                                 std::string address) {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::kInner;
  md->NetWork = constant::NetWork::kUDP;
  if (Error err = md->SetRemoteAddress(address)) co_return err;
  if (Error err = co_await ResolveDst(ctx, *md)) co_return err;
  CO_TRY(Choice c, co_await Choose(ctx, md));
  constant::ProxyAdapter* proxy = c.proxy.get();
  if (proxy != nullptr) {
    auto tracker = co_await ListenThrough(ctx, c, md);
    if (!tracker) co_return tracker.error();
    co_return common::net::PacketConnPtr(*tracker);
  }
  std::vector<dialer::Option> options;
  if (!c.interface_name.empty()) options.push_back(dialer::WithInterface(c.interface_name));
  co_return co_await dialer::NewDialer(options).ListenPacket(ctx, network, "", md->AddrPort());
}

}  // namespace ferrox::tunnel
