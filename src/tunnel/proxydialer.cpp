/*
 * Opens the engine's own stream and packet connections through a proxy adapter. ProxyDialer
 * describes the dial in a fresh inner record, hands that to the adapter and, when asked, wraps the
 * result in a tracker. ByNameProxyDialer looks its proxy up at every call and delegates to a
 * temporary ProxyDialer, while SlowDownDialer runs the calls of the dialer it wraps through a
 * shared slow-down.
 */
#include "tunnel/proxydialer.hpp"

#include "common/net/bind_packet_conn.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace ferrox::tunnel::proxydialer {
namespace {

// One record per dial, since the dial writes its destination into it and shares it with the
// adapter and the tracker.
constant::MetadataPtr InnerRecord() {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = constant::Type::kInner;
  return md;
}

class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic, statistic::Manager& manager)
      : proxy_(std::move(proxy)), statistic_(statistic), manager_(&manager) {}

  Task<Result<common::net::ConnPtr>> DialContext(context::ContextPtr ctx, std::string network,
                                                 std::string address) override {
    auto md = InnerRecord();
    if (Error err = md->SetRemoteAddress(address)) co_return err;
    // Matched by substring, so "udp4" takes the packet path as well, and any other text, even an
    // empty one, dials a stream.
    if (network.find("udp") == std::string::npos) {
      auto conn = co_await proxy_->DialContext(ctx, md);
      if (!conn) co_return conn.error();
      if (!statistic_) co_return common::net::ConnPtr(*conn);
      co_return common::net::ConnPtr(statistic::NewTCPTracker(*conn, *manager_, md, nullptr, 0, 0, false));
    }
    auto pc = co_await ListenPacketFor(ctx, md);
    if (!pc) co_return pc.error();
    // An address given by host name has no IP yet, but the bound connection needs a numeric peer,
    // so the name is resolved before AddrPort is read. The packet connection is already open here
    // and no caller has it, so a failed resolve must close it.
    if (!md->DstIP.IsValid()) {
      if (Error err = co_await (*pc)->ResolveUDP(ctx, md)) {
        (*pc)->Close();
        co_return err;
      }
    }
    co_return common::net::NewBindPacketConn(*pc, common::net::Addr::Udp(md->AddrPort()));
  }

  Task<Result<common::net::PacketConnPtr>> ListenPacket(context::ContextPtr ctx, std::string, std::string,
                                                        common::net::AddrPort remote) override {
    auto md = InnerRecord();
    md->DstIP = remote.addr.Unmap();
    md->DstPort = remote.port;
    auto pc = co_await ListenPacketFor(ctx, md);
    if (!pc) co_return pc.error();
    co_return common::net::PacketConnPtr(*pc);
  }

 private:
  Task<Result<constant::PacketConnPtr>> ListenPacketFor(const context::ContextPtr& ctx, const constant::MetadataPtr& md) {
    md->NetWork = constant::NetWork::kUDP;
    auto pc = co_await proxy_->ListenPacketContext(ctx, md);
    // A failed listen and an untracked one both return the adapter's result as it is; only an open
    // connection is wrapped.
    if (!pc || !statistic_) co_return pc;
    co_return constant::PacketConnPtr(statistic::NewUDPTracker(*pc, *manager_, md, nullptr, 0, 0, false));
  }

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
  // Not owned: the manager must outlive this dialer.
  statistic::Manager* manager_;
};

class ByNameProxyDialer final : public constant::Dialer {
 public:
  ByNameProxyDialer(TunnelPtr tunnel, std::string name) : tunnel_(std::move(tunnel)), name_(std::move(name)) {}

  Task<Result<common::net::ConnPtr>> DialContext(context::ContextPtr ctx, std::string network,
                                                 std::string address) override {
    // The local result keeps the temporary dialer alive until the awaited dial finishes, as that
    // coroutine works on the dialer's members.
    auto dialer = Find();
    if (!dialer) co_return dialer.error();
    co_return co_await (*dialer)->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<common::net::PacketConnPtr>> ListenPacket(context::ContextPtr ctx, std::string network,
                                                        std::string address, common::net::AddrPort remote) override {
    auto dialer = Find();
    if (!dialer) co_return dialer.error();
    co_return co_await (*dialer)->ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  }

 private:
  Result<constant::DialerPtr> Find() const {
    // A null tunnel is reported like an unknown name.
    auto proxy = tunnel_ ? tunnel_->FindProxy(name_) : nullptr;
    if (!proxy) return Error::Format("proxyName[{}] not found", name_);
    return New(proxy, true, tunnel_->Manager());
  }

  TunnelPtr tunnel_;
  std::string name_;
};

}  // namespace

constant::DialerPtr NewByName(TunnelPtr tunnel, std::string proxy_name) {
  return std::make_shared<ByNameProxyDialer>(std::move(tunnel), std::move(proxy_name));
}

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic, statistic::Manager& manager) {
  return std::make_shared<ProxyDialer>(std::move(proxy), statistic, manager);
}

Task<Result<common::net::ConnPtr>> SlowDownDialer::DialContext(context::ContextPtr ctx, std::string network,
                                                               std::string address) {
  // The lambda refers to parameters in this coroutine's frame, which stays until the await is
  // over. It passes them on without moving from them, so a further call would see the same values.
  co_return co_await component::slowdown::Do<common::net::ConnPtr>(
      *slowdown_, ctx, [&]() { return dialer_->DialContext(ctx, network, address); });
}

Task<Result<common::net::PacketConnPtr>> SlowDownDialer::ListenPacket(context::ContextPtr ctx, std::string network,
                                                                      std::string address,
                                                                      common::net::AddrPort remote) {
  co_return co_await component::slowdown::Do<common::net::PacketConnPtr>(
      *slowdown_, ctx, [&]() { return dialer_->ListenPacket(ctx, network, address, remote); });
}

}  // namespace ferrox::tunnel::proxydialer
