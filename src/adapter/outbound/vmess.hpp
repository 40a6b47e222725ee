// The VMess adapter: streams and datagrams through a VMess server over any carrier (plain TCP, the
// HTTP disguise, HTTP/2, WebSocket, the gRPC-style tunnel), optionally under TLS. Each dial carries
// a fresh request header. UDP goes in one of three forms: one datagram per chunk to the one
// destination of the flow, the packet-address form (each datagram names its own destination), or
// XUDP over a multiplexed request.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/carrier.hpp"
#include "component/ech/ech.hpp"
#include "component/tls/reality_options.hpp"
#include "transport/vmess/client.hpp"

namespace ferrox::adapter::outbound {

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  TLSCertOptions Cert;
  std::string ServerName;
  component::ech::ECHOptions ECHOpts;
  component::tls::RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
  FERROX_FIELDS(VmessOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(UUID, R"(proxy:"uuid")"),
      FERROX_FIELD(AlterID, R"(proxy:"alterId")"),
      FERROX_FIELD(Cipher, R"(proxy:"cipher")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(Network, R"(proxy:"network,omitempty")"),
      FERROX_FIELD(TLS, R"(proxy:"tls,omitempty")"),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
      FERROX_FIELD(HTTPOpts, R"(proxy:"http-opts,omitempty")"),
      FERROX_FIELD(HTTP2Opts, R"(proxy:"h2-opts,omitempty")"),
      FERROX_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
      FERROX_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
      FERROX_FIELD(PacketAddr, R"(proxy:"packet-addr,omitempty")"),
      FERROX_FIELD(XUDP, R"(proxy:"xudp,omitempty")"),
      FERROX_FIELD(PacketEncoding, R"(proxy:"packet-encoding,omitempty")"),
      FERROX_FIELD(GlobalPadding, R"(proxy:"global-padding,omitempty")"),
      FERROX_FIELD(AuthenticatedLength, R"(proxy:"authenticated-length,omitempty")"),
      FERROX_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))
};

class Vmess final : public Base {
 public:
  Vmess(BaseOption base, VmessOption option, std::shared_ptr<const transport::vmess::Client> client,
        std::shared_ptr<Carrier> carrier);

  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC-style pool when there is one.
  Error Close() override { return carrier_->Close(); }

  // The VMess layer over a carrier that is ready (a transport::vmess::StreamConn): a stream for a
  // TCP record, the multiplexed request for XUDP, else a UDP request (to the packet-address name in
  // that form).
  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;

  const VmessOption& Option() const { return option_; }

 protected:
  // The carrier, then StreamConnContext over it, failures as connect errors.
  Task<Result<common::net::ConnPtr>> openStream(ContextPtr ctx, MetadataPtr metadata) override;

 private:
  const VmessOption option_;
  const std::shared_ptr<const transport::vmess::Client> client_;
  const std::shared_ptr<Carrier> carrier_;
};

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

}  // namespace ferrox::adapter::outbound
