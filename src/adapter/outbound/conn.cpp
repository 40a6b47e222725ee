/*
 * Turns a freshly dialed stream or datagram session into the wrapper an adapter hands out. Both
 * factories test NativeHandle first: a negative handle means no kernel socket, so a deadline layer
 * goes under the wrapper. The adapter is then appended to the chains, and RemoteDestination later
 * answers from what the wrapper kept.
 */
#include "adapter/outbound/conn.hpp"

#include "common/net/deadline/deadline_conn.hpp"
#include "common/net/deadline/deadline_packet_conn.hpp"
#include "common/net/early_conn.hpp"
#include "common/utils/uuid.hpp"

namespace ferrox::adapter::outbound {

namespace {
// Text that does not split into host and port gives an empty string, not an error.
std::string HostOf(const std::string& hostport) {
  auto hp = common::net::SplitHostPort(hostport);
  return hp ? hp->host : std::string();
}
}  // namespace

std::string conn::RemoteDestination() const {
  common::net::Addr remote = inner_->RemoteAddr();
  // An address with a port (a socket's peer) is its own destination, as the record reads it.
  if (const common::net::AddrPort* ap = remote.Port() != 0 ? remote.IP() : nullptr; ap && ap->addr.IsValid()) {
    return ap->addr.Unmap().String();
  }
  if (!remote.IsEmpty()) {
    constant::Metadata m;
    // A false result is success here, since SetRemoteAddr returns an error; a name is preferred
    // over an IP.
    if (!m.SetRemoteAddr(remote)) {
      if (!m.Host.empty()) return m.Host;
      if (m.DstIP.IsValid()) return m.DstIP.String();
    }
  }
  return HostOf(adapter_addr_);
}

// `adapter` must not be null. The shared pointer keeps it alive for the whole session, because
// ResolveUDP calls back into it.
packetConn::packetConn(common::net::packet::EnhancePacketConnPtr inner, const ProxyAdapterPtr& adapter)
    : inner_(std::move(inner)),
      adapter_name_(adapter->Name()),
      conn_id_(common::utils::NewUUIDV4().String()),
      adapter_addr_(adapter->Addr()),
      adapter_(adapter) {}

std::string packetConn::RemoteDestination() const { return HostOf(adapter_addr_); }

Task<Error> packetConn::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
}

constant::ConnPtr NewConn(common::net::ConnPtr c, const constant::ProxyAdapter& adapter) {
  return NewConn(std::move(c), adapter, component::loopback::Remembered{});
}

constant::ConnPtr NewConn(common::net::ConnPtr c, const constant::ProxyAdapter& adapter,
                          component::loopback::Remembered remembered) {
  // Kernel sockets cut a blocked read at its deadline themselves; other streams need the emulation.
  if (c->NativeHandle() < 0) c = common::net::deadline::NewDeadlineConn(std::move(c));
  std::shared_ptr<conn> out;
  if (remembered) {
    out = std::make_shared<rememberedConn>(std::move(c), adapter.Addr(), std::move(remembered));
  } else {
    out = std::make_shared<conn>(std::move(c), adapter.Addr());
  }
  out->AppendToChains(adapter);
  return out;
}

constant::PacketConnPtr newPacketConn(common::net::PacketConnPtr pc, const ProxyAdapterPtr& adapter) {
  // Read before `pc` is moved into the enhanced wrapper, after which the pointer can no longer be
  // asked.
  const bool socket = pc->NativeHandle() >= 0;
  auto enhanced = common::net::packet::NewEnhancePacketConn(std::move(pc));
  if (!socket) enhanced = common::net::deadline::NewDeadlinePacketConn(std::move(enhanced));
  auto out = std::make_shared<packetConn>(std::move(enhanced), adapter);
  out->AppendToChains(*adapter);
  return out;
}

}  // namespace ferrox::adapter::outbound
