/*
 * Opens TCP and UDP endpoints on a user-space IP stack on behalf of an adapter, and resolves names
 * for them. A TCP dial goes straight to the stack when the record's IP may be used as it is;
 * otherwise the engine's dialer resolves the name and calls back into the stack through
 * StackNetDialer for each address. UDP resolves first, checks the destination and then opens an
 * endpoint. When an adapter has its own resolver, that resolver's queries return to the adapter
 * through TunnelDnsPath.
 */
#include "adapter/outbound/stack_dial.hpp"

#include <algorithm>

#include "adapter/outbound/conn.hpp"
#include "component/dialer/dialer.hpp"
#include "dns/nameserver_parser.hpp"
#include "dns/resolver.hpp"

namespace ferrox::adapter::outbound {

using common::net::AddrPort;
using common::net::Prefix;

Result<std::vector<Prefix>> LocalPrefixes(const std::string& ip, const std::string& ipv6) {
  std::vector<Prefix> out;
  if (!ip.empty()) {
    auto p = Prefix::Parse(ip.find('/') == std::string::npos ? ip + "/32" : ip);
    if (!p) return Error::Wrap("ip address parse error", p.error());
    out.push_back(*p);
  }
  if (!ipv6.empty()) {
    auto p = Prefix::Parse(ipv6.find('/') == std::string::npos ? ipv6 + "/128" : ipv6);
    if (!p) return Error::Wrap("ipv6 address parse error", p.error());
    out.push_back(*p);
  }
  if (out.empty()) return Error::New("missing local address");
  return out;
}

bool AnyIPv6(const std::vector<Prefix>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [](const Prefix& p) { return !p.Addr().Unmap().Is4(); });
}

namespace {

// The path of the own resolver's queries into the adapter: everything the DNS dialer asks of an
// adapter, answered by the adapter while it lives. The stack carries UDP whatever the adapter's
// `udp` switch says, so the queries always may.
class TunnelDnsPath final : public Base {
 public:
  TunnelDnsPath(const std::shared_ptr<Base>& adapter, BaseOption opt) : Base(std::move(opt)), adapter_(adapter) {}

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override {
    // The lock yields a strong reference that lives in the coroutine frame, so the adapter stays
    // alive until the awaited dial is over.
    auto a = adapter_.lock();
    if (!a) co_return Error::Closed();
    co_return co_await a->DialContext(std::move(ctx), std::move(metadata));
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override {
    auto a = adapter_.lock();
    if (!a) co_return Error::Closed();
    co_return co_await a->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }

 private:
  std::weak_ptr<Base> adapter_;
};

}  // namespace

Result<ResolverPtr> NewTunnelResolver(const std::shared_ptr<Base>& adapter, const std::vector<std::string>& dns,
                                      bool ipv6) {
  // A null resolver without an error means there is no own resolver; the functions below test for
  // it.
  if (dns.empty()) return ResolverPtr();
  auto servers = dns::ParseNameServers(dns);
  if (!servers) return servers.error();
  BaseOption opt;
  opt.Name = adapter->Name();
  opt.Type = adapter->Type();
  opt.UDP = true;
  auto path = std::make_shared<TunnelDnsPath>(adapter, std::move(opt));
  // All servers share one path, and with it one weak reference to the adapter.
  for (auto& s : *servers) s.ProxyAdapter = path;
  dns::Config config;
  config.Main = std::move(*servers);
  config.IPv6 = ipv6;
  return ResolverPtr(dns::NewResolver(config));
}

Task<Error> ResolveNameOnly(Base& adapter, const ResolverPtr& own, ContextPtr ctx, MetadataPtr metadata) {
  if (metadata->Host.empty()) co_return Error{};
  if (own) {
    auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, metadata->Host, own);
    if (!ip) co_return ResolveError(ip.error());
    // Written into the caller's record, so whoever holds the same metadata sees the new address.
    metadata->DstIP = *ip;
    co_return Error{};
  }
  if (metadata->DstIP.IsValid()) co_return Error{};
  // The qualified call skips virtual dispatch. An adapter whose ResolveUDP override delegates to
  // this function would otherwise call itself without end.
  co_return co_await adapter.Base::ResolveUDP(ctx, metadata);
}

namespace {

// Every attempt of the engine's dialer as a TCP connection of the user-space stack.
class StackNetDialer final : public component::dialer::NetDialer {
 public:
  explicit StackNetDialer(common::netstack::StackPtr stack) : stack_(std::move(stack)) {}
  Task<Result<common::net::ConnPtr>> DialContext(ContextPtr ctx, std::string, std::string address) override {
    CO_TRY(AddrPort dst, AddrPort::Parse(address));
    co_return co_await stack_->DialTcp(std::move(ctx), AddrPort{dst.addr.Unmap(), dst.port});
  }

 private:
  common::netstack::StackPtr stack_;  // attempts that lose a race may end after the dial returns
};

}  // namespace

Task<Result<constant::ConnPtr>> DialThroughStack(Base& adapter, const ResolverPtr& own,
                                                 const common::netstack::StackPtr& stack, ContextPtr ctx,
                                                 MetadataPtr metadata) {
  Result<common::net::ConnPtr> c;
  // An own resolver takes this path even if the record already has an IP.
  if (own || !metadata->DstIP.IsValid()) {
    // The name goes to the engine's dialer: it resolves it (with the own resolver, whose queries
    // travel through the tunnel) and races the addresses as for any other dial.
    namespace dialer = component::dialer;
    std::vector<dialer::Option> options = adapter.DialOptions();
    options.push_back(dialer::WithResolver(own ? own : component::resolver::CurrentDns()->resolver));
    // Added to the adapter's own options, so the dialer's attempts become connections of the stack
    // instead of system sockets.
    options.push_back(dialer::WithNetDialer(std::make_shared<StackNetDialer>(stack)));
    c = co_await dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(options));
  } else {
    c = co_await stack->DialTcp(ctx, AddrPort{metadata->DstIP.Unmap(), metadata->DstPort});
  }
  if (!c) co_return c.error();
  // A result without an error may still hold a null pointer, so both are tested before wrapping.
  if (!*c) co_return Error::New("conn is nil");
  co_return NewConn(*c, adapter);
}

Task<Result<constant::PacketConnPtr>> ListenThroughStack(Base& adapter, common::netstack::Stack& stack,
                                                         ContextPtr ctx, MetadataPtr metadata) {
  // Goes through the adapter's virtual ResolveUDP, which may fill in DstIP; the check below
  // therefore has to come after it.
  if (Error e = co_await adapter.ResolveUDP(ctx, metadata)) co_return e;
  if (metadata->DstIP.IsValid()) {
    if (Error e = stack.CheckDestination(metadata->DstIP)) co_return e;
  }
  auto pc = stack.ListenUdp();
  if (!pc) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  // The adapter must be owned by a shared_ptr, or shared_from_this throws.
  co_return newPacketConn(*pc, std::static_pointer_cast<ProxyAdapter>(adapter.shared_from_this()));
}

}  // namespace ferrox::adapter::outbound
