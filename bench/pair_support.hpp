// What the client/server pair programs of the throughput scripts share: a routing core that sends
// everything one way, and the wait for the signal that ends the run.
#pragma once

#include <csignal>
#include <functional>

#include <boost/asio/signal_set.hpp>

#include "adapter/adapter.hpp"
#include "adapter/outbound/direct.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::bench {

// Every connection through `via` (global mode), or DIRECT when `via` is null and the mode is
// direct.
inline std::shared_ptr<tunnel::Tunnel> Route(tunnel::statistic::Manager& manager, constant::ProxyPtr via,
                                             tunnel::TunnelMode mode) {
  auto t = std::make_shared<tunnel::Tunnel>(manager);
  auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", via ? via : direct}}, {});
  t->SetMode(mode);
  t->OnRunning();
  return t;
}

// Blocks until SIGINT or SIGTERM, then runs `stop`.
inline void RunUntilSignal(const std::function<void()>& stop) {
  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { stop(); });
  signals_ctx.run();
}

}  // namespace ferrox::bench
