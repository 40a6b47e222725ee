// The TrustTunnel adapter: each stream is a CONNECT tunnel over HTTP/2 on TLS (or HTTP/3 on QUIC)
// to the server, and each UDP session one "_udp2" tunnel whose frames name their destinations; the
// tunnels are spread over a pool of connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/ech/ech.hpp"
#include "transport/trusttunnel/client.hpp"

namespace ferrox::adapter::outbound {

struct TrustTunnelOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  component::ech::ECHOptions ECHOpts;
  std::string ClientFingerprint;
  TLSCertOptions Cert;
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int CWND = 0;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  FERROX_FIELDS(TrustTunnelOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(UserName, R"(proxy:"username,omitempty")"),
      FERROX_FIELD(Password, R"(proxy:"password,omitempty")"),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(SNI, R"(proxy:"sni,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(HealthCheck, R"(proxy:"health-check,omitempty")"),
      FERROX_FIELD(Quic, R"(proxy:"quic,omitempty")"),
      FERROX_FIELD(CongestionController, R"(proxy:"congestion-controller,omitempty")"),
      FERROX_FIELD(CWND, R"(proxy:"cwnd,omitempty")"),
      FERROX_FIELD(MaxConnections, R"(proxy:"max-connections,omitempty")"),
      FERROX_FIELD(MinStreams, R"(proxy:"min-streams,omitempty")"),
      FERROX_FIELD(MaxStreams, R"(proxy:"max-streams,omitempty")"))
};

class TrustTunnel final : public Base {
 public:
  TrustTunnel(BaseOption base, TrustTunnelOption option);
  ~TrustTunnel() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes every connection of the pool (their tunnels end); a later dial starts afresh.
  Error Close() override;

  transport::trusttunnel::PoolClient& pool() { return *client_; }

 private:
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

  const TrustTunnelOption option_;
  std::unique_ptr<transport::trusttunnel::PoolClient> client_;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

}  // namespace ferrox::adapter::outbound
