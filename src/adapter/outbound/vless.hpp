// The VLESS adapter: streams to a VLESS server over any carrier (plain TCP, the HTTP disguise,
// HTTP/2, WebSocket, the gRPC-style tunnel, XHTTP), with or without TLS, optionally with the Vision
// flow. UDP rides one stream, by default as XUDP over a multiplexed request, else in the
// packet-address form; either way every datagram carries its own address. With `encryption` the
// VLESS encryption layer's handshake runs on every carrier before the request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/carrier.hpp"
#include "common/yaml/value.hpp"
#include "component/ech/ech.hpp"
#include "component/tls/reality_options.hpp"
#include "transport/vless/encryption.hpp"
#include "transport/vless/vless.hpp"

namespace ferrox::adapter::outbound {

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  component::ech::ECHOptions ECHOpts;
  component::tls::RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  XHTTPOptions XHTTPOpts;
  std::map<std::string, std::string> WSHeaders;  // accepted, unused
  TLSCertOptions Cert;
  std::string ServerName;
  std::string ClientFingerprint;
  FERROX_FIELDS(VlessOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(UUID, R"(proxy:"uuid")"),
      FERROX_FIELD(Flow, R"(proxy:"flow,omitempty")"),
      FERROX_FIELD(TLS, R"(proxy:"tls,omitempty")"),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(PacketAddr, R"(proxy:"packet-addr,omitempty")"),
      FERROX_FIELD(XUDP, R"(proxy:"xudp,omitempty")"),
      FERROX_FIELD(PacketEncoding, R"(proxy:"packet-encoding,omitempty")"),
      FERROX_FIELD(Encryption, R"(proxy:"encryption,omitempty")"),
      FERROX_FIELD(Network, R"(proxy:"network,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_FIELD(RealityOpts, R"(proxy:"reality-opts,omitempty")"),
      FERROX_FIELD(HTTPOpts, R"(proxy:"http-opts,omitempty")"),
      FERROX_FIELD(HTTP2Opts, R"(proxy:"h2-opts,omitempty")"),
      FERROX_FIELD(GrpcOpts, R"(proxy:"grpc-opts,omitempty")"),
      FERROX_FIELD(WSOpts, R"(proxy:"ws-opts,omitempty")"),
      FERROX_FIELD(XHTTPOpts, R"(proxy:"xhttp-opts,omitempty")"),
      FERROX_FIELD(WSHeaders, R"(proxy:"ws-headers,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(ServerName, R"(proxy:"servername,omitempty")"),
      FERROX_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))
};

class Vless final : public Base {
 public:
  Vless(BaseOption base, VlessOption option, transport::vless::Client client, std::shared_ptr<Carrier> carrier,
        transport::vless::encryption::ClientInstancePtr encryption = nullptr);

  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // The VLESS stream to `metadata`'s destination over a carrier that is ready.
  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC-style pool or the XHTTP client when there is one.
  Error Close() override { return carrier_->Close(); }

  const VlessOption& Option() const { return option_; }

 private:
  // The carrier, then StreamConnContext over it, failures as connect errors.
  Task<Result<common::net::ConnPtr>> openStream(ContextPtr ctx, MetadataPtr metadata) override;

  const VlessOption option_;
  const transport::vless::Client client_;
  const std::shared_ptr<Carrier> carrier_;
  const transport::vless::encryption::ClientInstancePtr encryption_;  // none without `encryption`
};

// The VLESS destination of a record: the host as a name when there is one (or no valid IP), else
// the IPv4 or IPv6 form. With `xudp`, a UDP record asks for the multiplexed command.
transport::vless::DstAddr ParseVlessAddr(const constant::Metadata& metadata, bool xudp);

// Fails with "unsupported xtls flow type: %s" for a flow other than Vision, with the REALITY and
// ECH settings' own errors and with the encryption setting's errors.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace ferrox::adapter::outbound
