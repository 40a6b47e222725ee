// The `hysteria2` entry of the `listeners` section and the Hysteria2 server it runs: one QUIC
// endpoint per address (Salamander beneath when configured), HTTP/3 authentication against the
// users, proxy streams and UDP sessions into the tunnel, and the masquerade site for everything
// else.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/hysteria2_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::listener::inbound {

struct Hysteria2Option {
  BaseOption Base;
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  int UdpMTU = 0;
  std::optional<handler::MuxOption> MuxOption;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  FERROX_FIELDS(Hysteria2Option, FERROX_EMBED(Base, ""), FERROX_FIELD(Users, R"(inbound:"users,omitempty")"),
                FERROX_FIELD(Obfs, R"(inbound:"obfs,omitempty")"),
                FERROX_FIELD(ObfsPassword, R"(inbound:"obfs-password,omitempty")"),
                FERROX_FIELD(Certificate, R"(inbound:"certificate")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                FERROX_FIELD(MaxIdleTime, R"(inbound:"max-idle-time,omitempty")"),
                FERROX_FIELD(ALPN, R"(inbound:"alpn,omitempty")"), FERROX_FIELD(Up, R"(inbound:"up,omitempty")"),
                FERROX_FIELD(Down, R"(inbound:"down,omitempty")"),
                FERROX_FIELD(IgnoreClientBandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")"),
                FERROX_FIELD(Masquerade, R"(inbound:"masquerade,omitempty")"),
                FERROX_FIELD(CWND, R"(inbound:"cwnd,omitempty")"), FERROX_FIELD(UdpMTU, R"(inbound:"udp-mtu,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"),
                FERROX_FIELD(InitialStreamReceiveWindow, R"(inbound:"initial-stream-receive-window,omitempty")"),
                FERROX_FIELD(MaxStreamReceiveWindow, R"(inbound:"max-stream-receive-window,omitempty")"),
                FERROX_FIELD(InitialConnectionReceiveWindow, R"(inbound:"initial-connection-receive-window,omitempty")"),
                FERROX_FIELD(MaxConnectionReceiveWindow, R"(inbound:"max-connection-receive-window,omitempty")"))
};

config::Hysteria2Server Hysteria2ServerRecord(const Hysteria2Option& option, const Base& base);
// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewHysteria2(Hysteria2Option option);

namespace hysteria2 {

inline constexpr std::string_view kDefaultInName = "DEFAULT-HYSTERIA2";

// A running Hysteria2 server; its endpoints live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::Hysteria2Server config) : config_(std::move(config)) {}
  ~Listener() override;
  std::vector<common::net::Addr> AddrList() const override;
  Error Close() override;
  std::string Config() const override { return config_.String(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, std::vector<adapter::inbound::Addition> additions,
                                               const config::Hysteria2Server& config);

 private:
  const config::Hysteria2Server config_;
  std::vector<transport::quic::ServerPtr> endpoints_;
  std::shared_ptr<void> server_;  // what serves the endpoints' connections
};

}  // namespace hysteria2

}  // namespace ferrox::listener::inbound
