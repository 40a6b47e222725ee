// The `trojan` entry of the `listeners` section and the Trojan server it runs: TLS (or the
// Shadowsocks layer alone) on every address, the password key checked against the users, then one
// relayed stream or one UDP session per connection. A connection with an unknown key goes to the
// configured fallback server with every byte it sent, or is closed without a word.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/trojan_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"

namespace ferrox::listener::inbound {

struct TrojanUser {
  std::string Username;
  std::string Password;
  FERROX_FIELDS(TrojanUser, FERROX_FIELD(Username, R"(inbound:"username,omitempty")"),
                FERROX_FIELD(Password, R"(inbound:"password")"))
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  FERROX_FIELDS(TrojanSSOption, FERROX_FIELD(Enabled, R"(inbound:"enabled,omitempty")"),
                FERROX_FIELD(Method, R"(inbound:"method,omitempty")"),
                FERROX_FIELD(Password, R"(inbound:"password,omitempty")"))
};

struct TrojanOption {
  BaseOption Base;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
  std::optional<handler::MuxOption> MuxOption;
  std::optional<TrojanSSOption> SSOption;
  std::string Fallback;
  FERROX_FIELDS(TrojanOption, FERROX_EMBED(Base, ""), FERROX_FIELD(Users, R"(inbound:"users")"),
                FERROX_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
                FERROX_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"),
                FERROX_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                FERROX_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"),
                FERROX_FIELD(SSOption, R"(inbound:"ss-option,omitempty")"),
                FERROX_FIELD(Fallback, R"(inbound:"fallback,omitempty")"))
};

// The server record the entry runs.
config::TrojanServer TrojanServerRecord(const TrojanOption& option, const Base& base);

// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewTrojan(TrojanOption option);

namespace trojan {

using Additions = std::vector<adapter::inbound::Addition>;

inline constexpr std::string_view kDefaultInName = "DEFAULT-TROJAN";

struct Service;

// A running Trojan server; its sockets live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::TrojanServer config, std::shared_ptr<const Service> service);
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override { return sockets_.AddrList(); }
  // Closes every socket; connections already accepted live on. The last error met.
  Error Close() override { return sockets_.Close(); }
  std::string Config() const override { return config_.String(); }
  // Serves one accepted connection (TLS and all) on a strand of its own.
  void HandleConn(common::net::ConnPtr conn, Additions extra = {}) const;
  // True once every accept task has ended (after Close).
  bool Done() const { return sockets_.Done(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::TrojanServer& config);

 private:
  config::TrojanServer config_;
  std::shared_ptr<const Service> service_;
  ServerSockets sockets_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace trojan

}  // namespace ferrox::listener::inbound
