#include "adapter/outbound/vmess.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "base/text.hpp"
#include "common/net/capability.hpp"
#include "common/net/handshake.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "base/process_clock.hpp"

namespace ferrox::adapter::outbound {

namespace vmess = transport::vmess;
using NetAddr = common::net::Addr;

namespace {

// The destination of a stream: the host name, else the IP, else "<nil>".
NetAddr StreamDestination(const constant::Metadata& metadata) {
  std::string host = metadata.Host;
  if (host.empty()) host = metadata.DstIP.IsValid() ? metadata.DstIP.String() : "<nil>";
  if (auto ip = common::net::IPAddr::TryParse(host)) return NetAddr::Tcp({*ip, metadata.DstPort});
  return NetAddr("tcp", host, metadata.DstPort);
}

NetAddr DatagramDestination(const constant::Metadata& metadata) {
  return NetAddr::Udp({metadata.DstIP, metadata.DstPort});
}

}  // namespace

Vmess::Vmess(BaseOption base, VmessOption option, std::shared_ptr<const vmess::Client> client,
             component::tls::ConfigPtr tls)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)), tls_(std::move(tls)) {}

Task<Result<vmess::StreamConnPtr>> Vmess::VmessConnContext(ContextPtr ctx, common::net::ConnPtr carrier,
                                                           const constant::Metadata& metadata) {
  const bool udp = metadata.NetWork == constant::NetWork::kUDP;
  const NetAddr dest = udp ? DatagramDestination(metadata) : StreamDestination(metadata);
  const bool early = common::net::NeedHandshake(carrier.get());
  auto conn = client_->Open(std::move(carrier), udp ? vmess::Command::kUDP : vmess::Command::kTCP, dest);
  if (early) co_return conn;
  auto guard = common::net::SetupContextForConn(ctx, conn);
  Error err = co_await conn->Flush();
  co_await guard->Finish(&err);
  if (err) co_return err;
  co_return conn;
}

Task<Result<common::net::ConnPtr>> Vmess::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                            const constant::Metadata& metadata) {
  if (tls_) {
    CO_TRY(auto stream, co_await HandshakeTLS(ctx, c, tls_, addr_));
    c = std::move(stream);
  }
  auto conn = co_await VmessConnContext(ctx, std::move(c), metadata);
  if (!conn) co_return ConnectError(addr_, conn.error());
  co_return common::net::ConnPtr(std::move(*conn));
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  StreamBuilder build = [this, ctx, metadata](common::net::ConnPtr c) {
    return StreamConnContext(ctx, std::move(c), *metadata);
  };
  co_return co_await dialStream(ctx, std::move(build));
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // Share links ask for XUDP as a matter of course: such an entry still carries streams.
  if (option_.XUDP || option_.PacketAddr) {
    co_return Error::Format("vmess {}: UDP in the {} form is not supported yet", addr_,
                            option_.XUDP ? "XUDP" : "packet-address");
  }
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  auto c = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) co_return ConnectError(addr_, c.error());
  auto udp = std::make_shared<constant::Metadata>(*metadata);
  udp->NetWork = constant::NetWork::kUDP;
  auto s = co_await StreamConnContext(ctx, *c, *udp);
  if (!s) {
    (*c)->Close();
    co_return s.error();
  }
  auto pc = std::make_shared<vmess::PacketConn>(std::static_pointer_cast<vmess::StreamConn>(*s),
                                                DatagramDestination(*metadata), true);
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption o = option;
  o.Cipher = ToLowerASCII(o.Cipher);
  auto client = TRY(vmess::Client::New(o.UUID, o.Cipher, o.AlterID,
                                       {.global_padding = o.GlobalPadding,
                                        .authenticated_length = o.AuthenticatedLength,
                                        .now = ProcessNow}));
  if (o.PacketEncoding == "xudp") o.XUDP = true;
  else if (o.PacketEncoding == "packet" || o.PacketEncoding == "packetaddr") o.PacketAddr = true;
  if (o.XUDP) o.PacketAddr = false;

  const std::string addr = common::net::JoinHostPort(o.Server, std::to_string(o.Port));
  auto not_yet = [&](std::string_view what) {
    return Error::Format("vmess {}: {} is not supported yet", addr, what);
  };
  if (o.Network == "ws" || o.Network == "http" || o.Network == "h2" || o.Network == "grpc") {
    return not_yet(fmt::format("network {}", o.Network));
  }
  auto reality = TRY(o.RealityOpts.Parse());
  if (TRY(o.ECHOpts.Parse())) return not_yet("ECH");

  component::tls::ConfigPtr tls;
  if (o.TLS || reality) {
    tls = TRY(NewClientTLSConfig(o.ServerName.empty() ? o.Server : o.ServerName, o.SkipCertVerify, o.Fingerprint,
                                 o.Certificate, o.PrivateKey));
    tls->next_protos = o.ALPN;  // before the first handshake builds the context
    tls->client_fingerprint = o.ClientFingerprint;
    tls->reality = std::move(reality);
  }

  BaseOption base = BaseOptionOf(o.Basic);
  base.DialerProxy = o.Basic.DialerProxy;
  base.Name = o.Name;
  base.Addr = addr;
  base.Type = constant::AdapterType::kVmess;
  base.UDP = o.UDP;
  base.XUDP = o.XUDP;
  auto v = std::make_shared<Vmess>(base, std::move(o), std::move(client), std::move(tls));
  auto d = NewDialer(option.Basic, v->DialOptions());
  if (!d) return d.error();
  v->SetDialer(*d);
  return v;
}

}  // namespace ferrox::adapter::outbound
