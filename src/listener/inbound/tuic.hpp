// The `tuic` entry of the `listeners` section and the TUIC server set it runs: one UDP socket and
// one QUIC server per address, speaking version 4 (tokens) and/or version 5 (UUIDs and passwords);
// streams and datagrams go to the tunnel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/tuic_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "transport/tuic/server.hpp"

namespace ferrox::listener::inbound {

struct TuicOption {
  BaseOption Base;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController = "bbr";
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  std::optional<handler::MuxOption> MuxOption;
  FERROX_FIELDS(TuicOption, FERROX_EMBED(Base, ""), FERROX_FIELD(Token, R"(inbound:"token,omitempty")"),
                FERROX_FIELD(Users, R"(inbound:"users,omitempty")"),
                FERROX_FIELD(Certificate, R"(inbound:"certificate")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                FERROX_FIELD(CongestionController, R"(inbound:"congestion-controller,omitempty")"),
                FERROX_FIELD(MaxIdleTime, R"(inbound:"max-idle-time,omitempty")"),
                FERROX_FIELD(AuthenticationTimeout, R"(inbound:"authentication-timeout,omitempty")"),
                FERROX_FIELD(ALPN, R"(inbound:"alpn,omitempty")"),
                FERROX_FIELD(MaxUdpRelayPacketSize, R"(inbound:"max-udp-relay-packet-size,omitempty")"),
                FERROX_FIELD(CWND, R"(inbound:"cwnd,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"))
};

config::TuicServer TuicServerRecord(const TuicOption& option, const Base& base);
// Validates the base keys and the user keys; opens nothing.
Result<constant::InboundListenerPtr> NewTuic(TuicOption option);

namespace tuic {

using Additions = std::vector<adapter::inbound::Addition>;
inline constexpr std::string_view kDefaultInName = "DEFAULT-TUIC";

// A running TUIC server set; its sockets live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::TuicServer config) : config_(std::move(config)) {}
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override;
  Error Close() override;
  std::string Config() const override { return config_.String(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::TuicServer& config);

 private:
  const config::TuicServer config_;
  std::vector<transport::tuic::ServerPtr> servers_;
  std::vector<common::net::Addr> addrs_;
};

}  // namespace tuic
}  // namespace ferrox::listener::inbound
