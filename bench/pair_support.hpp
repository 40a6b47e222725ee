// What the client/server pair programs of the throughput scripts share: a routing core that sends
// everything one way, and the wait for the signal that ends the run.
#pragma once

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "adapter/adapter.hpp"
#include "adapter/outbound/direct.hpp"
#include "listener/tunnel/fixed_target.hpp"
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

// The rest of a pair once both ends are made: plain TCP accepted on `local` goes through `proxy`
// (the client adapter, or its construction error) towards `target`, until a signal closes both
// sides. The process's exit status.
template <typename Server, typename Proxy>
int RunPair(tunnel::statistic::Manager& manager, const std::string& local, const std::string& target,
            const Result<Server>& server_side, const Result<Proxy>& proxy) {
  if (!server_side) {
    std::fprintf(stderr, "server: %s\n", server_side.error().Message().c_str());
    return 1;
  }
  if (!proxy) {
    std::fprintf(stderr, "client: %s\n", proxy.error().Message().c_str());
    return 1;
  }
  auto client_route = Route(manager, adapter::NewProxy(*proxy), tunnel::TunnelMode::kGlobal);
  auto client_side = listener::tunnel::New(local, target, "", client_route, {});
  if (!client_side) {
    std::fprintf(stderr, "local: %s\n", client_side.error().Message().c_str());
    return 1;
  }
  RunUntilSignal([&] {
    (*client_side)->Close();
    (*server_side)->Close();
  });
  return 0;
}

}  // namespace ferrox::bench
