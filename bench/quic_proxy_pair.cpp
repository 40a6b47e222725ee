// A client/server pair of ours over QUIC for throughput runs, in one process, on the engine's own
// path at both ends: plain TCP accepted on LOCAL by a fixed-target tunnel listener goes through the
// routing core to the adapter, which carries it to our server of the same protocol on SERVER; the
// server hands it to a second routing core that goes DIRECT to TARGET. PROTOCOL is "hysteria2"
// (Brutal at RATE both ways, default "2 Gbps") or "tuic" (version 5, bbr). Used by scripts/bench/quic.
#include <cstdio>
#include <string>

#include "adapter/adapter.hpp"
#include "adapter/outbound/hysteria2.hpp"
#include "adapter/outbound/tuic.hpp"
#include "common/net/netip.hpp"
#include "component/ca/keypair.hpp"
#include "listener/inbound/hysteria2.hpp"
#include "listener/inbound/tuic.hpp"
#include "log/log.hpp"
#include "platform/signals.hpp"
#include "pair_support.hpp"
#include "tunnel/tunnel.hpp"

using namespace ferrox;

using bench::Route;

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s LOCAL_ADDR:PORT SERVER_ADDR:PORT TARGET_ADDR:PORT hysteria2|tuic [RATE]\n", argv[0]);
    return 2;
  }
  platform::IgnoreSigpipe();
  log::SetLevel(log::LogLevel::kWarning);
  const std::string local = argv[1], server = argv[2], target = argv[3], protocol = argv[4];
  const std::string rate = argc == 6 ? argv[5] : "2 Gbps";
  auto hp = common::net::SplitHostPort(server);
  if (!hp) {
    std::fprintf(stderr, "bad server address\n");
    return 2;
  }
  auto kp = component::ca::NewRandomTLSKeyPair("p256");
  if (!kp) {
    std::fprintf(stderr, "key pair: %s\n", kp.error().Message().c_str());
    return 1;
  }
  const std::string password = "bench password";
  tunnel::statistic::Manager manager;
  auto direct = Route(manager, nullptr, tunnel::TunnelMode::kDirect);

  if (protocol == "hysteria2") {
    listener::config::Hysteria2Server record;
    record.Enable = true;
    record.Listen = server;
    record.Users = {{"bench", password}};
    record.Tls.Certificate = kp->cert_pem;
    record.Tls.PrivateKey = kp->key_pem;
    record.Up = rate;
    record.Down = rate;
    auto server_side = listener::inbound::hysteria2::Listener::New(direct, {}, record);
    adapter::outbound::Hysteria2Option option;
    option.Name = "hysteria2";
    option.Server = std::string(hp->host);
    option.Port = std::stoi(std::string(hp->port));
    option.Password = password;
    option.SNI = "localhost";
    option.Cert.SkipCertVerify = true;
    option.Up = rate;
    option.Down = rate;
    return bench::RunPair(manager, local, target, server_side, adapter::outbound::NewHysteria2(option));
  }
  if (protocol == "tuic") {
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    listener::config::TuicServer record;
    record.Enable = true;
    record.Listen = server;
    record.Users = {{uuid, password}};
    record.Certificate = kp->cert_pem;
    record.PrivateKey = kp->key_pem;
    record.CongestionController = "bbr";
    auto server_side = listener::inbound::tuic::Listener::New(direct, {}, record);
    adapter::outbound::TuicOption option;
    option.Name = "tuic";
    option.Server = std::string(hp->host);
    option.Port = std::stoi(std::string(hp->port));
    option.UUID = uuid;
    option.Password = password;
    option.SNI = "localhost";
    option.Cert.SkipCertVerify = true;
    option.CongestionController = "bbr";
    return bench::RunPair(manager, local, target, server_side, adapter::outbound::NewTuic(option));
  }
  std::fprintf(stderr, "unknown protocol %s\n", protocol.c_str());
  return 2;
}
