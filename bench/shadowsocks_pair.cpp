// A Shadowsocks client/server pair of ours for throughput runs, in one process, on the engine's own
// path at both ends: plain TCP accepted on LOCAL by a fixed-target tunnel listener goes through the
// routing core to the Shadowsocks adapter (METHOD), which carries it to our Shadowsocks server on
// SERVER; the server hands it to a second routing core that goes DIRECT to TARGET. Used by
// scripts/bench/shadowsocks.
#include <cstdio>
#include <string>

#include "adapter/adapter.hpp"
#include "adapter/outbound/shadowsocks.hpp"
#include "common/net/netip.hpp"
#include "common/runtime/runtime.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "log/log.hpp"
#include "platform/signals.hpp"
#include "pair_support.hpp"
#include "tunnel/tunnel.hpp"

using namespace ferrox;

using bench::Route;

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

  adapter::outbound::ShadowSocksOption option;
  option.Name = "ss";
  option.Server = std::string(hp->host);
  option.Port = std::stoi(std::string(hp->port));
  option.Cipher = method;
  option.Password = password;
  const auto ss = adapter::outbound::NewShadowSocks(option);
  return bench::RunPair(manager, local, target, server_side, ss);
}
