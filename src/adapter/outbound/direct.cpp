#include "adapter/outbound/direct.hpp"

#include "adapter/outbound/conn.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::adapter::outbound {

namespace resolver = component::resolver;
namespace loopback = component::loopback;

Task<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = loopback::CheckConn(loopBack_, *metadata)) co_return e;
  auto opts = DialOptions();
  opts.push_back(component::dialer::WithResolver(resolver::DirectLookupResolver.Load()));
  CO_TRY(auto c, co_await component::dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts)));
  co_return loopback::NewConn(loopBack_, NewConn(std::move(c), *this));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = loopback::CheckPacketConn(loopBack_, *metadata)) co_return e;
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto d = component::dialer::NewDialer(DialOptions());
  CO_TRY(auto pc, co_await d.ListenPacket(ctx, "udp", "", metadata->AddrPort()));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return loopback::NewPacketConn(loopBack_, newPacketConn(std::move(pc), self));
}

Task<Error> Direct::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  auto direct = resolver::DirectLookupResolver.Load();
  if (metadata->Host.empty() || (metadata->DstIP.IsValid() && !direct)) co_return Error{};
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata->Host, direct);
  if (!ip) co_return ResolveError(ip.error());
  metadata->DstIP = *ip;
  co_return Error{};
}

namespace {
std::shared_ptr<Direct> Make(std::string name, constant::AdapterType tp) {
  BaseOption opt;
  opt.Name = std::move(name);
  opt.Type = tp;
  opt.UDP = true;
  return std::make_shared<Direct>(std::move(opt), loopback::NewDetector());
}
}  // namespace

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseOption opt = BaseOptionOf(option.Basic);
  opt.Name = option.Name;
  opt.Type = constant::AdapterType::kDirect;
  opt.UDP = true;
  return std::make_shared<Direct>(std::move(opt), loopback::NewDetector());
}

std::shared_ptr<Direct> NewDirect() { return Make("DIRECT", constant::AdapterType::kDirect); }
std::shared_ptr<Direct> NewCompatible() { return Make("COMPATIBLE", constant::AdapterType::kCompatible); }

}  // namespace ferrox::adapter::outbound
