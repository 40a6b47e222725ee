/*
 * Builds a VMess outbound and opens requests over its carrier. NewVmess fixes the cipher, UDP
 * form, TLS settings and carrier once, and the connection methods only read them.
 * StreamConnContext picks command and destination from the record's network and the UDP form, then
 * opens the request through the shared client. ListenPacketContext resolves the destination, opens
 * such a stream and wraps it in the packet layer for the same form, so the two methods must choose
 * alike.
 */
#include "adapter/outbound/vmess.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "base/text.hpp"
#include "common/net/capability.hpp"
#include "common/net/handshake.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "base/process_clock.hpp"
#include "transport/mux/packet_addr.hpp"
#include "transport/mux/xudp.hpp"

namespace ferrox::adapter::outbound {

namespace vmess = transport::vmess;
using NetAddr = common::net::Addr;

namespace {

// The destination of a stream: the host name, else the IP, else "<nil>".
NetAddr StreamDestination(const constant::Metadata& metadata) {
  const common::net::Destination d = metadata.Destination();
  return d.IsName() ? NetAddr("tcp", d.name, d.port) : NetAddr::Tcp({d.ip, d.port});
}

// Uses the IP alone, so a record that has just a host name must be resolved first.
NetAddr DatagramDestination(const constant::Metadata& metadata) {
  return NetAddr::Udp({metadata.DstIP, metadata.DstPort});
}

// Built once and kept for the life of the program, which makes returning a reference valid.
const NetAddr& PacketAddrDestination() {
  static const NetAddr addr("udp", std::string(transport::mux::kPacketAddrDestination),
                            transport::mux::kPacketAddrDestinationPort);
  return addr;
}

}  // namespace

Vmess::Vmess(BaseOption base, VmessOption option, std::shared_ptr<const vmess::Client> client,
             std::shared_ptr<Carrier> carrier)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)), carrier_(std::move(carrier)) {}

Task<Result<common::net::ConnPtr>> Vmess::StreamConnContext(ContextPtr ctx, common::net::ConnPtr carrier,
                                                            const constant::Metadata& metadata) {
  const bool udp = metadata.NetWork == constant::NetWork::kUDP;
  vmess::Command command = udp ? vmess::Command::kUDP : vmess::Command::kTCP;
  NetAddr dest = udp ? DatagramDestination(metadata) : StreamDestination(metadata);
  // XUDP is tested first, here and in ListenPacketContext. It changes the command but keeps the
  // datagram's destination, whereas the packet-address form keeps the UDP command and swaps the
  // destination.
  if (udp && option_.XUDP) {
    command = vmess::Command::kMux;
  } else if (udp && option_.PacketAddr) {
    dest = PacketAddrDestination();
  }
  // Must be asked before the next line moves the carrier away.
  const bool early = common::net::NeedHandshake(carrier.get());
  auto conn = client_->Open(std::move(carrier), command, dest);
  // With a handshake still pending on the carrier, the stream is returned without a flush, so this
  // call neither waits on the network nor reports a write failure.
  if (early) co_return common::net::ConnPtr(std::move(conn));
  // The guard ties the flush to `ctx`. Finish may alter the error, so the check comes after it.
  auto guard = common::net::SetupContextForConn(ctx, conn);
  Error err = co_await conn->Flush();
  co_await guard->Finish(&err);
  if (err) co_return err;
  co_return common::net::ConnPtr(std::move(conn));
}

Task<Result<common::net::ConnPtr>> Vmess::openStream(ContextPtr ctx, MetadataPtr metadata) {
  return openThrough(*carrier_, std::move(ctx), std::move(metadata));
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  // Works on a copy, so the caller's record keeps its network value. The copy has to say UDP, or
  // StreamConnContext would open a TCP request.
  auto udp = std::make_shared<constant::Metadata>(*metadata);
  udp->NetWork = constant::NetWork::kUDP;
  CO_TRY(auto s, co_await openStream(ctx, udp));
  // An unchecked cast: it holds because StreamConnContext returns the client's stream itself. A
  // wrapper added on that path would break the two packet forms below.
  auto stream = std::static_pointer_cast<vmess::StreamConn>(s);
  common::net::PacketConnPtr pc;
  if (option_.XUDP) {
    const auto id = transport::mux::XUDPGlobalID(metadata->SourceAddress(), metadata->SourceValid());
    CO_TRY(pc, transport::mux::NewXUDPConn(std::move(s), id));
  } else if (option_.PacketAddr) {
    pc = std::make_shared<vmess::PacketConn>(std::move(stream), PacketAddrDestination(), true);
    // The outer layer handles the address of each datagram, while the inner one sends them all to
    // the fixed packet-address name.
    pc = std::make_shared<transport::mux::PacketAddrConn>(std::move(pc), PacketAddrDestination());
  } else {
    // Without either option the whole flow has one destination, taken from the resolved record.
    pc = std::make_shared<vmess::PacketConn>(std::move(stream), DatagramDestination(*metadata), true);
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

// Changes are made to a copy of the options. The client is created first, so an error from the
// UUID or cipher is reported before any from REALITY, ECH or the carrier.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption o = option;
  // Lets users write the cipher in any letter case.
  o.Cipher = ToLowerASCII(o.Cipher);
  auto client = TRY(vmess::Client::New(o.UUID, o.Cipher, o.AlterID,
                                       {.global_padding = o.GlobalPadding,
                                        .authenticated_length = o.AuthenticatedLength,
                                        .now = ProcessNow}));
  // Unlike VLESS there is no default form: with no encoding and no flag both stay false, and each
  // flow is bound to one destination.
  if (o.PacketEncoding == "xudp") o.XUDP = true;
  else if (o.PacketEncoding == "packet" || o.PacketEncoding == "packetaddr") o.PacketAddr = true;
  // At most one form remains; XUDP wins when both were asked for.
  if (o.XUDP) o.PacketAddr = false;

  const std::string addr = common::net::JoinHostPort(o.Server, std::to_string(o.Port));
  auto reality = TRY(o.RealityOpts.Parse());
  CarrierOptions carrier{.network = o.Network, .addr = addr};
  carrier.ech = TRY(o.ECHOpts.Parse());
  // REALITY settings alone are enough to enable TLS. Without a server name, the server's own
  // address is used in its place.
  if (o.TLS || reality) {
    carrier.tls = TRY(NewClientTLSConfig(o.ServerName.empty() ? o.Server : o.ServerName, o.Cert));
    carrier.tls->next_protos = o.ALPN;  // before the first handshake builds the context
    carrier.tls->client_fingerprint = o.ClientFingerprint;
    carrier.tls->reality = std::move(reality);
    carrier.servername_set = !o.ServerName.empty();
  }
  carrier.ws_alpn = {"http/1.1"};
  // Falls back to the address including the port.
  carrier.grpc_host = o.ServerName.empty() ? addr : o.ServerName;
  carrier.client_fingerprint = o.ClientFingerprint;
  carrier.ws = o.WSOpts;
  carrier.http = o.HTTPOpts;
  carrier.h2 = o.HTTP2Opts;
  carrier.grpc = o.GrpcOpts;
  auto made = TRY(Carrier::New(std::move(carrier)));

  // Filled before `o` is moved into the adapter below; the order of these two statements matters.
  BaseOption base{.Name = o.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kVmess,
                  .UDP = o.UDP,
                  .XUDP = o.XUDP,
                  .Basic = o.Basic};
  auto v = std::make_shared<Vmess>(base, std::move(o), std::move(client), made);
  // The dialer can only be made once the adapter exists, yet the adapter already holds the
  // carrier; setting it here closes the loop. If making it fails, the error is returned and the
  // new adapter is released.
  auto d = v->MakeDialer();
  if (!d) return d.error();
  made->SetDialer(*d);
  return v;
}

}  // namespace ferrox::adapter::outbound
