// The `vless` entry of the `listeners` section and the VLESS server it runs: TLS on every address,
// the request read and its user found by id, then one relayed stream or one UDP stream (with a
// fixed destination, or in the packet-address form) per connection, with the Vision flow when the
// user asks for it. With `decryption` the VLESS encryption layer's handshake runs on every
// connection (beneath TLS and the HTTP carriers when they are set) before the request is read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/vless_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"

namespace ferrox::listener::inbound {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  FERROX_FIELDS(VlessUser, FERROX_FIELD(Username, R"(inbound:"username,omitempty")"),
                FERROX_FIELD(UUID, R"(inbound:"uuid")"), FERROX_FIELD(Flow, R"(inbound:"flow,omitempty")"))
};

struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxEachPostBytes;
  FERROX_FIELDS(XHTTPConfig, FERROX_FIELD(Path, R"(inbound:"path,omitempty")"),
                FERROX_FIELD(Host, R"(inbound:"host,omitempty")"), FERROX_FIELD(Mode, R"(inbound:"mode,omitempty")"),
                FERROX_FIELD(NoSSEHeader, R"(inbound:"no-sse-header,omitempty")"),
                FERROX_FIELD(ScStreamUpServerSecs, R"(inbound:"sc-stream-up-server-secs,omitempty")"),
                FERROX_FIELD(ScMaxEachPostBytes, R"(inbound:"sc-max-each-post-bytes,omitempty")"))
};

struct VlessOption {
  BaseOption Base;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  std::optional<inbound::XHTTPConfig> XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
  std::optional<handler::MuxOption> MuxOption;
  FERROX_FIELDS(VlessOption, FERROX_EMBED(Base, ""), FERROX_FIELD(Users, R"(inbound:"users")"),
                FERROX_FIELD(Decryption, R"(inbound:"decryption,omitempty")"),
                FERROX_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
                FERROX_FIELD(XHTTPConfig, R"(inbound:"xhttp-config,omitempty")"),
                FERROX_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"),
                FERROX_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                FERROX_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"))
};

// The server record the entry runs.
config::VlessServer VlessServerRecord(const VlessOption& option, const Base& base);

// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewVless(VlessOption option);

namespace vless {

using Additions = std::vector<adapter::inbound::Addition>;

inline constexpr std::string_view kDefaultInName = "DEFAULT-VLESS";

struct Service;

// Reads one request off `conn` (after TLS) and serves it to its end; an error when the request is
// refused (nothing has been written to the client then). The caller closes `conn` on error.
Task<Error> NewConnection(std::shared_ptr<const Service> service, common::net::ConnPtr conn, Additions extra);

class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::VlessServer config, std::shared_ptr<const Service> service);
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override { return sockets_.AddrList(); }
  // Closes the sockets and the decryption layer's ticket tables.
  Error Close() override;
  std::string Config() const override { return config_.String(); }
  bool Done() const { return sockets_.Done(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::VlessServer& config);

 private:
  config::VlessServer config_;
  std::shared_ptr<const Service> service_;
  ServerSockets sockets_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace vless

}  // namespace ferrox::listener::inbound
