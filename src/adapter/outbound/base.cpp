/*
 * Supplies the default behaviour that outbound adapters inherit and the socket dialer beneath it.
 * A dial runs from DialContext to the virtual openStream, which connects through dialer_ and hands
 * the connection to the virtual StreamConnContext; NewConn then wraps the resulting stream.
 * MakeDialer has to run before the first such dial, since openStream answers with ErrNoSupport
 * while dialer_ is null. openThrough is the variant for adapters whose connection comes from a
 * Carrier.
 */
#include "adapter/outbound/base.hpp"

#include "adapter/outbound/carrier.hpp"
#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "adapter/proxy_table.hpp"
#include "common/json/writer.hpp"
#include "common/utils/uuid.hpp"
#include "component/resolver/resolver.hpp"
#include "tunnel/proxydialer.hpp"

namespace ferrox::adapter::outbound {

namespace dialer = component::dialer;

// The function-local static is built on first use, so it is ready even for callers in other files'
// static initialisers.
const Error& ErrNoSupport() {
  static const Error e = Error::Sentinel("no support", ErrorKind::kNoSupport);
  return e;
}

Error ResolveError(const Error& cause) { return Error::WrapText(fmt::format("can't resolve ip: {}", cause), cause); }

Result<constant::DialerPtr> NewDialer(const BasicOption& option, std::vector<dialer::Option> options) {
  // Through another proxy: looked up by name at each dial, so a reload's new proxy is used; the
  // socket options belong to that proxy's own dialer.
  if (!option.DialerProxy.empty()) return tunnel::proxydialer::NewByName(ProxyTable(), option.DialerProxy);
  return constant::DialerPtr(std::make_shared<SocketDialer>(dialer::NewDialer(options)));
}

Task<Result<common::net::ConnPtr>> SocketDialer::DialContext(ContextPtr ctx, std::string network,
                                                             std::string address) {
  return d_.DialContext(std::move(ctx), std::move(network), std::move(address));
}

Task<Result<common::net::PacketConnPtr>> SocketDialer::ListenPacket(ContextPtr ctx, std::string network,
                                                                    std::string address,
                                                                    common::net::AddrPort remote) {
  return d_.ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(remote));
}

Base::Base(BaseOption opt)
    : name_(std::move(opt.Name)),
      addr_(std::move(opt.Addr)),
      tp_(opt.Type),
      udp_(opt.UDP),
      xudp_(opt.XUDP),
      basic_(std::move(opt.Basic)) {}

// Runs after construction, so the virtual DialOptions call reaches a derived override. If
// NewDialer fails, TRY returns before the assignment and dialer_ stays null.
Result<constant::DialerPtr> Base::MakeDialer() {
  dialer_ = TRY(NewDialer(basic_, DialOptions()));
  return dialer_;
}

Task<Result<constant::ConnPtr>> Base::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  CO_TRY(auto s, co_await openStream(std::move(ctx), std::move(metadata)));
  co_return NewConn(std::move(s), *this);
}

Task<Result<common::net::ConnPtr>> Base::StreamConnContext(ContextPtr, common::net::ConnPtr,
                                                          const constant::Metadata&) {
  co_return ErrNoSupport();
}

Task<Result<common::net::ConnPtr>> Base::openStream(ContextPtr ctx, MetadataPtr metadata) {
  if (!dialer_) co_return ErrNoSupport();
  auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) co_return ConnectError(addr_, c.error());
  // The handle in *c is copied into the step, so it is still there to close below if the step
  // fails.
  auto s = co_await StreamConnContext(std::move(ctx), *c, *metadata);
  if (!s) (*c)->Close();
  co_return s;
}

// Unlike openStream, this does not close the connection when the step fails, because Carrier::Open
// closes its stream on an error from the step. The lambda adds the server address to that error.
Task<Result<common::net::ConnPtr>> Base::openThrough(Carrier& carrier, ContextPtr ctx, MetadataPtr metadata) {
  // The lambda is a coroutine whose captures live in the closure, so the closure must last until
  // the step ends; awaiting Open here keeps it alive that long.
  co_return co_await carrier.Open(ctx, [this, ctx, metadata](common::net::ConnPtr c) -> Task<Result<common::net::ConnPtr>> {
    auto s = co_await StreamConnContext(ctx, std::move(c), *metadata);
    if (!s) co_return ConnectError(addr_, s.error());
    co_return s;
  });
}

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(ContextPtr, MetadataPtr) {
  co_return ErrNoSupport();
}

Result<std::string> Base::MarshalJSON() const {
  common::json::Writer w;
  w.BeginObject().Member("type", constant::String(tp_)).Member("id", Id()).EndObject();
  return w.Take();
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = basic_.TFO;
  info.MPTCP = basic_.MPTCP;
  info.Interface = basic_.Interface;
  info.RoutingMark = basic_.RoutingMark;
  info.ProviderName = basic_.ProviderName;
  // Only an adapter that reaches a server through the entry's dialer goes through its dialer proxy.
  if (dialer_) info.DialerProxy = basic_.DialerProxy;
  return info;
}

// Unset values add no option: an empty interface, mark 0 and kDual leave the dialer's defaults.
// With kIPv4Prefer and TFO set and nothing else, the result is WithPreferIPv4 followed by
// WithTFO(true).
std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  if (!basic_.Interface.empty()) opts.push_back(dialer::WithInterface(basic_.Interface));
  if (basic_.RoutingMark != 0) opts.push_back(dialer::WithRoutingMark(basic_.RoutingMark));
  switch (basic_.IPVersion) {
    // The argument picks the family: true is IPv4, false is IPv6.
    case constant::DNSPrefer::kIPv4Only: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::kIPv6Only: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::kIPv4Prefer: opts.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::kIPv6Prefer: opts.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (basic_.TFO) opts.push_back(dialer::WithTFO(true));
  if (basic_.MPTCP) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

Task<Error> Base::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  if (metadata->DstIP.IsValid()) co_return Error{};
  auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, metadata->Host,
                                                                  component::resolver::CurrentDns()->resolver);
  if (!ip) co_return ResolveError(ip.error());
  metadata->DstIP = *ip;
  co_return Error{};
}

std::string Base::Id() const {
  // Id is const yet may be called from several tasks at once; call_once guards the write, and id_
  // does not change afterwards.
  std::call_once(id_once_, [this] { id_ = common::utils::NewUUIDV6().String(); });
  return id_;
}

}  // namespace ferrox::adapter::outbound
