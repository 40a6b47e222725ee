// A VMess client/server pair of ours for throughput runs, in one process, on the engine's own path
// at both ends: plain TCP accepted on LOCAL by a fixed-target tunnel listener goes through the
// routing core to the VMess adapter (SECURITY, AEAD header), which carries it to our VMess server on
// SERVER; the server hands it to a second routing core that goes DIRECT to TARGET. Used by
// scripts/bench/vmess.
#include <cstdio>
#include <string>

#include "adapter/adapter.hpp"
#include "adapter/outbound/vmess.hpp"
#include "common/net/netip.hpp"
#include "common/runtime/runtime.hpp"
#include "listener/inbound/vmess.hpp"
#include "log/log.hpp"
#include "platform/signals.hpp"
#include "pair_support.hpp"
#include "tunnel/tunnel.hpp"

using namespace ferrox;

using bench::Route;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LOCAL_ADDR:PORT SERVER_ADDR:PORT TARGET_ADDR:PORT SECURITY\n", argv[0]);
    return 2;
  }
  platform::IgnoreSigpipe();
  log::SetLevel(log::LogLevel::kWarning);
  const std::string local = argv[1], server = argv[2], target = argv[3], security = argv[4];
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  auto hp = common::net::SplitHostPort(server);
  if (!hp) {
    std::fprintf(stderr, "bad server address\n");
    return 2;
  }

  tunnel::statistic::Manager manager;
  listener::config::VmessServer record;
  record.Enable = true;
  record.Listen = server;
  record.Users = {{"bench", uuid, 0}};
  auto server_side = listener::vmess::New(Route(manager, nullptr, tunnel::TunnelMode::kDirect), {}, record);

  adapter::outbound::VmessOption option;
  option.Name = "vmess";
  option.Server = std::string(hp->host);
  option.Port = std::stoi(std::string(hp->port));
  option.UUID = uuid;
  option.Cipher = security;
  const auto vmess = adapter::outbound::NewVmess(option);
  return bench::RunPair(manager, local, target, server_side, vmess);
}
