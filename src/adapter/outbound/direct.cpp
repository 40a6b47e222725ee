/*
 * Opens connections straight to the destination in the metadata record, with a loopback check in
 * front of each. Streams are dialed by name or address, remembered in the detector and wrapped;
 * datagram sessions need the destination resolved to an IP before the socket is opened. Both paths
 * ask the current DNS service for its direct resolver at the time of the call.
 */
#include "adapter/outbound/direct.hpp"

#include "adapter/outbound/conn.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::adapter::outbound {

namespace resolver = component::resolver;
namespace loopback = component::loopback;

namespace {
// The record's destination as the dialer takes it: the host name when there is one, else the
// address; a record with neither names its host as its text does ("<nil>").
component::dialer::Destination DestinationOf(const constant::Metadata& m) {
  // An IP is used only without a name: with Host "example.com" and a valid DstIP, the dialer still
  // gets the name.
  if (m.Host.empty() && m.DstIP.IsValid()) return {.ip = m.DstIP, .port = m.DstPort};
  return {.host = m.String(), .port = m.DstPort};
}

std::shared_ptr<Direct> Make(std::string name, constant::AdapterType tp, BasicOption basic = {}) {
  BaseOption opt{.Name = std::move(name), .Type = tp, .UDP = true, .Basic = std::move(basic)};
  return std::make_shared<Direct>(std::move(opt), loopback::NewDetector());
}
}  // namespace

Task<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = loopback::CheckConn(loopBack_, *metadata)) co_return e;
  // Copied because the stored option is const and shared by all dials, while the resolver is
  // filled in per dial.
  component::dialer::option opt = dialOption_;
  opt.resolver = resolver::CurrentDns()->direct_lookup;
  CO_TRY(auto c, co_await component::dialer::DialDestination(ctx, "tcp", DestinationOf(*metadata), std::move(opt)));
  // The record is taken from the socket's ends, which the connection answers as its own.
  auto remembered = loopback::Remember(loopBack_, *c);
  // Remember has to run before this line, since `c` is moved away here.
  co_return NewConn(std::move(c), *this, std::move(remembered));
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = loopback::CheckPacketConn(loopBack_, *metadata)) co_return e;
  // Must precede ListenPacket, which takes the address from DstIP.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto d = component::dialer::NewDialer(DialOptions());
  CO_TRY(auto pc, co_await d.ListenPacket(ctx, "udp", "", metadata->AddrPort()));
  // Needs the adapter to be owned by a shared_ptr, as Make arranges.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return loopback::NewPacketConn(loopBack_, newPacketConn(std::move(pc), self));
}

Task<Error> Direct::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  auto direct = resolver::CurrentDns()->direct_lookup;
  if (metadata->Host.empty() || (metadata->DstIP.IsValid() && !direct)) co_return Error{};
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata->Host, direct);
  if (!ip) co_return ResolveError(ip.error());
  // Written only after a successful lookup, so a failure leaves the record as it was.
  metadata->DstIP = *ip;
  co_return Error{};
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  return Make(option.Name, constant::AdapterType::kDirect, option.Basic);
}

std::shared_ptr<Direct> NewDirect() { return Make("DIRECT", constant::AdapterType::kDirect); }
std::shared_ptr<Direct> NewCompatible() { return Make("COMPATIBLE", constant::AdapterType::kCompatible); }

}  // namespace ferrox::adapter::outbound
