// A Shadowsocks client/server pair of ours for throughput runs, in one process, on the engine's own
// path at both ends: plain TCP accepted on LOCAL by a fixed-target tunnel listener goes through the
// routing core to the Shadowsocks adapter (METHOD), which carries it to our Shadowsocks server on
// SERVER; the server hands it to a second routing core that goes DIRECT to TARGET. Used by
// scripts/bench/shadowsocks.
#include <cstdio>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "adapter/adapter.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/shadowsocks.hpp"
#include "common/net/netip.hpp"
#include "common/runtime/runtime.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "listener/tunnel/fixed_target.hpp"
#include "log/log.hpp"
#include "platform/signals.hpp"
#include "tunnel/tunnel.hpp"

using namespace ferrox;

namespace {

std::shared_ptr<tunnel::Tunnel> Route(tunnel::statistic::Manager& manager, constant::ProxyPtr via,
                                      tunnel::TunnelMode mode) {
  auto t = std::make_shared<tunnel::Tunnel>(manager);
  auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", via ? via : direct}}, {});
  t->SetMode(mode);
  t->OnRunning();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s LOCAL_ADDR:PORT SERVER_ADDR:PORT TARGET_ADDR:PORT METHOD PASSWORD\n", argv[0]);
    return 2;
  }
  platform::IgnoreSigpipe();
  log::SetLevel(log::LogLevel::kWarning);
  const std::string local = argv[1], server = argv[2], target = argv[3], method = argv[4], password = argv[5];
  auto hp = common::net::SplitHostPort(server);
  if (!hp) {
    std::fprintf(stderr, "bad server address\n");
    return 2;
  }

  tunnel::statistic::Manager manager;
  listener::config::ShadowsocksServer record;
  record.Enable = true;
  record.Listen = server;
  record.Cipher = method;
  record.Password = password;
  auto server_side = listener::shadowsocks::New(Route(manager, nullptr, tunnel::TunnelMode::kDirect), {}, record);
  if (!server_side) {
    std::fprintf(stderr, "server: %s\n", server_side.error().Message().c_str());
    return 1;
  }

  adapter::outbound::ShadowSocksOption option;
  option.Name = "ss";
  option.Server = std::string(hp->host);
  option.Port = std::stoi(std::string(hp->port));
  option.Cipher = method;
  option.Password = password;
  auto ss = adapter::outbound::NewShadowSocks(option);
  if (!ss) {
    std::fprintf(stderr, "client: %s\n", ss.error().Message().c_str());
    return 1;
  }
  auto client_route = Route(manager, adapter::NewProxy(*ss), tunnel::TunnelMode::kGlobal);
  auto client_side = listener::tunnel::New(local, target, "", client_route, {});
  if (!client_side) {
    std::fprintf(stderr, "local: %s\n", client_side.error().Message().c_str());
    return 1;
  }

  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    (*client_side)->Close();
    (*server_side)->Close();
  });
  signals_ctx.run();
  return 0;
}
