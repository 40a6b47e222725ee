// The Trojan adapter: streams and datagrams to a Trojan server over TLS, WebSocket over TLS, or the
// gRPC-style tunnel. Each stream starts with the password key and the destination; UDP rides one
// stream, every datagram framed with its own address.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/carrier.hpp"
#include "common/yaml/value.hpp"
#include "component/ech/ech.hpp"
#include "component/tls/reality_options.hpp"
#include "transport/shadowsocks/core/cipher.hpp"

namespace ferrox::adapter::outbound {

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  FERROX_FIELDS(TrojanSSOption,
      FERROX_FIELD(Enabled, R"(proxy:"enabled,omitempty")"),
      FERROX_FIELD(Method, R"(proxy:"method,omitempty")"),
      FERROX_FIELD(Password, R"(proxy:"password,omitempty")"))
};

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  TLSCertOptions Cert;
  bool UDP = false;
  std::string Network;
  component::ech::ECHOptions ECHOpts;
  component::tls::RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
  FERROX_FIELDS(TrojanOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(Password, R"(proxy:"password")"),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(SNI, R"(proxy:"sni,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(Network, R"(proxy:"network,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
      FERROX_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
      FERROX_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
      FERROX_FIELD(SSOpts, R"(proxy:"ss-opts,omitempty")"),
      FERROX_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))
};

class Trojan final : public Base {
 public:
  Trojan(BaseOption base, TrojanOption option, std::string hex_password, std::shared_ptr<Carrier> carrier,
         transport::shadowsocks::core::CipherPtr ss_cipher);

  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // The cipher layer and the request header for `metadata` over a carrier that is ready.
  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC-style pool when there is one.
  Error Close() override { return carrier_->Close(); }

 private:
  // The carrier, then StreamConnContext over it, failures as connect errors.
  Task<Result<common::net::ConnPtr>> openStream(ContextPtr ctx, MetadataPtr metadata) override;

  const TrojanOption option_;
  const std::string hexPassword_;
  const std::shared_ptr<Carrier> carrier_;
  const transport::shadowsocks::core::CipherPtr ssCipher_;
};

// Fails with "empty password" for an enabled cipher layer without one, with the REALITY, ECH or
// cipher settings' own errors, and for the carriers this build lacks.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace ferrox::adapter::outbound
