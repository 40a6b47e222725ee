/*
 * Builds a VLESS outbound from its options and layers the protocol over a carrier. NewVless
 * settles the flow and the UDP form, prepares TLS and the carrier, and finally hands the carrier
 * its dialer. For each connection openStream obtains a carrier connection and StreamConnContext
 * adds encryption, the request and Vision, in that order. ListenPacketContext uses the same path
 * for UDP and puts a packet layer on top, which must match the form the request announced; both
 * read it from the options fixed at construction.
 */
#include "adapter/outbound/vless.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "common/net/handshake.hpp"
#include "component/tls/stream.hpp"
#include "transport/mux/xudp.hpp"
#include "transport/vless/vision.hpp"

namespace ferrox::adapter::outbound {

namespace vless = transport::vless;

namespace {

// Flow names are cut to this length before the check, so a longer name passes when its first 16
// characters name the Vision flow.
constexpr size_t kFlowLength = 16;

}  // namespace

// The last field stays false for TCP whatever the caller passes, so the multiplexed command is
// only asked for with UDP.
vless::DstAddr ParseVlessAddr(const constant::Metadata& metadata, bool xudp) {
  const bool udp = metadata.NetWork == constant::NetWork::kUDP;
  return vless::DstAddr{udp, metadata.HeldDestination(), udp && xudp};
}

Vless::Vless(BaseOption base, VlessOption option, vless::Client client, std::shared_ptr<Carrier> carrier,
             vless::encryption::ClientInstancePtr encryption)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      carrier_(std::move(carrier)),
      encryption_(std::move(encryption)) {}

// For UDP the record must already hold the resolved IP, because the host name is dropped here;
// ListenPacketContext sees to that with ResolveUDP.
Task<Result<common::net::ConnPtr>> Vless::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                            const constant::Metadata& metadata) {
  vless::DstAddr dst;
  if (metadata.NetWork == constant::NetWork::kUDP) {
    // Only the destination's IP and port travel; the packet-address form names the channel by
    // its magic host instead.
    constant::Metadata reduced;
    reduced.NetWork = constant::NetWork::kUDP;
    if (option_.PacketAddr) {
      reduced.Host = std::string(vless::kPacketAddrHost);
      reduced.DstPort = 443;
    } else {
      reduced.DstIP = metadata.DstIP;
      reduced.DstPort = metadata.DstPort;
    }
    dst = ParseVlessAddr(reduced, option_.XUDP);
  } else {
    // Refused before anything is written to the carrier. The UDP branch needs no such check, since
    // it doesn't send the record's host.
    if (metadata.Host.size() > 255) co_return Error::Format("vless: host name too long: {}", metadata.Host);
    dst = ParseVlessAddr(metadata, false);
  }
  if (encryption_) {
    // Replaces `c`, so the request and Vision below both run inside the encrypted connection.
    CO_TRY(c, co_await encryption_->Handshake(c));
  }
  // `c` is copied and not moved, because Vision needs the connection beneath the VLESS layer as
  // well as the layer itself.
  auto conn = std::make_shared<vless::Conn>(c, client_, std::move(dst));
  if (client_.addons && vless::IsVisionFlow(client_.addons->Flow)) {
    CO_TRY(auto vision, vless::vision::Conn::New(std::move(conn), std::move(c), client_.id));
    co_return common::net::ConnPtr(std::move(vision));
  }
  co_return common::net::ConnPtr(std::move(conn));
}

Task<Result<common::net::ConnPtr>> Vless::openStream(ContextPtr ctx, MetadataPtr metadata) {
  return openThrough(*carrier_, std::move(ctx), std::move(metadata));
}

// The record must already be marked as UDP: StreamConnContext chooses the command by that field,
// and it is passed on unchanged.
Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  CO_TRY(auto s, co_await openStream(ctx, metadata));
  common::net::PacketConnPtr pc;
  if (option_.XUDP) {
    // The id comes from the source address and not from the destination.
    const auto id = transport::mux::XUDPGlobalID(metadata->SourceAddress(), metadata->SourceValid());
    CO_TRY(pc, transport::mux::NewXUDPConn(std::move(s), id));
  } else {
    const common::net::Addr remote = common::net::Addr::Udp({metadata->DstIP, metadata->DstPort});
    pc = std::make_shared<vless::PacketConn>(std::move(s), remote);
    // The order of the two wrappers matters: the inner one carries datagrams over the stream, the
    // outer one adds an address to each.
    pc = std::make_shared<vless::PacketAddrConn>(std::move(pc));
  }
  // shared_from_this requires the adapter to be owned by a shared_ptr, as the one from NewVless
  // is.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption o = option;
  std::optional<vless::Addons> addons;
  // A shorter flow, the empty one included, sets no addons, and StreamConnContext then leaves
  // Vision out.
  if (o.Flow.size() >= kFlowLength) {
    o.Flow.resize(kFlowLength);
    if (!vless::IsVisionFlow(o.Flow)) return Error::Format("unsupported xtls flow type: {}", o.Flow);
    addons = vless::Addons{std::string(vless::kFlowVisionWire), ""};
  }
  // Exactly one UDP form is on after these steps. With nothing set, XUDP is chosen; `packet-addr`
  // alone keeps the packet-address form; with both flags and no encoding, XUDP wins; an encoding
  // of "packet" overrides an `xudp` flag.
  if (o.PacketEncoding == "packet" || o.PacketEncoding == "packetaddr") {
    o.PacketAddr = true;
    o.XUDP = false;
  } else if (!o.PacketAddr) {
    o.XUDP = true;
  }
  if (o.XUDP) o.PacketAddr = false;

  auto encryption = TRY(vless::encryption::NewClient(o.Encryption));
  auto reality = TRY(o.RealityOpts.Parse());
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  CarrierOptions carrier{.network = o.Network, .addr = addr};
  carrier.ech = TRY(o.ECHOpts.Parse());
  // REALITY settings turn TLS on even where `tls` is false.
  if (o.TLS || reality) {
    carrier.tls = TRY(NewClientTLSConfig(o.ServerName.empty() ? o.Server : o.ServerName, o.Cert));
    carrier.tls->next_protos = o.ALPN;
    carrier.tls->client_fingerprint = o.ClientFingerprint;
    carrier.tls->reality = std::move(reality);
    carrier.servername_set = !o.ServerName.empty();
  }
  carrier.ws_alpn = {"http/1.1"};
  carrier.ws_random_host = true;
  // The fallbacks differ: gRPC takes the address with its port, XHTTP the bare server name, and
  // only after its own host setting.
  carrier.grpc_host = o.ServerName.empty() ? addr : o.ServerName;
  carrier.xhttp_host = !o.XHTTPOpts.Host.empty() ? o.XHTTPOpts.Host : !o.ServerName.empty() ? o.ServerName : o.Server;
  carrier.client_fingerprint = o.ClientFingerprint;
  carrier.ws = o.WSOpts;
  carrier.http = o.HTTPOpts;
  carrier.h2 = o.HTTP2Opts;
  carrier.grpc = o.GrpcOpts;
  carrier.xhttp = o.XHTTPOpts;
  // Reads REALITY back from the TLS settings because the local pointer was moved into them above.
  carrier.tls_inputs = {o.Server, o.Port, o.TLS, o.ALPN, o.Cert, o.ServerName, o.ClientFingerprint, carrier.tls ? carrier.tls->reality : nullptr};
  auto made = TRY(Carrier::New(std::move(carrier)));

  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kVless,
                  .UDP = option.UDP,
                  .XUDP = o.XUDP,
                  .Basic = option.Basic};
  // The base record and the client take their values from `o` before the next line moves it away.
  auto client = vless::NewClient(o.UUID, std::move(addons));
  auto v = std::make_shared<Vless>(base, std::move(o), std::move(client), made, std::move(encryption));
  // The adapter needs the carrier in its constructor, while the dialer comes from the finished
  // adapter, so the carrier gets its dialer last. It must be set before the first connection.
  auto d = v->MakeDialer();
  if (!d) return d.error();
  made->SetDialer(*d);
  return v;
}

}  // namespace ferrox::adapter::outbound
