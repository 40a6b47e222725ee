#include "adapter/outbound/stack_dial.hpp"

#include "adapter/outbound/conn.hpp"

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

Task<Error> ResolveNameOnly(Base& adapter, ContextPtr ctx, MetadataPtr metadata) {
  if (metadata->DstIP.IsValid() || metadata->Host.empty()) co_return Error{};
  co_return co_await adapter.Base::ResolveUDP(ctx, metadata);
}

Task<Result<constant::ConnPtr>> DialThroughStack(Base& adapter, common::netstack::Stack& stack, ContextPtr ctx,
                                                 MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) {
    if (Error e = co_await adapter.Base::ResolveUDP(ctx, metadata)) co_return e;
  }
  auto c = co_await stack.DialTcp(ctx, AddrPort{metadata->DstIP.Unmap(), metadata->DstPort});
  if (!c) co_return c.error();
  if (!*c) co_return Error::New("conn is nil");
  co_return NewConn(*c, adapter);
}

Task<Result<constant::PacketConnPtr>> ListenThroughStack(Base& adapter, common::netstack::Stack& stack,
                                                         ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await adapter.ResolveUDP(ctx, metadata)) co_return e;
  auto pc = stack.ListenUdp();
  if (!pc) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  co_return newPacketConn(*pc, std::static_pointer_cast<ProxyAdapter>(adapter.shared_from_this()));
}

}  // namespace ferrox::adapter::outbound
