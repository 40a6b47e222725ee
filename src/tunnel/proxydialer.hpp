// Dialers for the engine's own connections through proxies: by proxy name, by adapter, and a
// dialer slowed down after repeated failures.
#pragma once

#include <memory>
#include <string>

#include "component/slowdown/slowdown.hpp"
#include "constant/adapters.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::tunnel::proxydialer {

// Dials through the proxy of that name in `tunnel`'s current proxy table, tracked (without adding to
// the global totals); "proxyName[<name>] not found" when there is none at the moment of the dial.
constant::DialerPtr NewByName(TunnelPtr tunnel, std::string proxy_name);
// Dials through `proxy`; with `statistic`, every connection is tracked (listed, not totalled) in
// `manager`.
constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic,
                        statistic::Manager& manager = statistic::DefaultManager());

// Runs every dial of the wrapped dialer through one shared slow-down.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr dialer, std::shared_ptr<component::slowdown::SlowDown> slowdown)
      : dialer_(std::move(dialer)), slowdown_(std::move(slowdown)) {}

  Task<Result<common::net::ConnPtr>> DialContext(context::ContextPtr ctx, std::string network,
                                                 std::string address) override;
  Task<Result<common::net::PacketConnPtr>> ListenPacket(context::ContextPtr ctx, std::string network,
                                                        std::string address, common::net::AddrPort remote) override;

 private:
  constant::DialerPtr dialer_;
  std::shared_ptr<component::slowdown::SlowDown> slowdown_;
};

}  // namespace ferrox::tunnel::proxydialer
