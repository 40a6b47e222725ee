#include "adapter/outbound/trusttunnel.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/quic_ech.hpp"
#include "adapter/outbound/quic_tls.hpp"
#include "adapter/outbound/util.hpp"
#include "transport/quic/congestion/select.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::adapter::outbound {

namespace tt = transport::trusttunnel;
namespace quic = transport::quic;

namespace {

// HTTP/3 runs on the TLS of our QUIC endpoint: the certificate check, the pin and the client
// certificate of the TLS settings apply; browser fingerprints play no part there.
quic::ClientOptions QuicClientOptions(std::vector<std::string> alpn, const TrustTunnelOption& option) {
  quic::ClientOptions o;
  o.sender = quic::congestion::SenderFor(option.CongestionController, static_cast<uint32_t>(option.CWND));
  o.stream_window = 131072;
  o.alpn = std::move(alpn);
  o.datagrams = true;
  o.idle_timeout = std::chrono::seconds(74);
  o.early_data = true;  // a resumed connection sends its first CONNECT as 0-RTT data
  return o;
}

}  // namespace

TrustTunnel::TrustTunnel(BaseOption base, TrustTunnelOption option) : Base(std::move(base)), option_(std::move(option)) {}

TrustTunnel::~TrustTunnel() {
  if (client_) client_->Close();
}

Error TrustTunnel::Close() { return client_->Close(); }

Task<Result<constant::ConnPtr>> TrustTunnel::DialContext(ContextPtr, MetadataPtr metadata) {
  CO_TRY(auto tunnel, client_->Dial(metadata->RemoteAddress()));
  co_return NewConn(std::move(tunnel), *this);
}

Task<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // Frames carry IP addresses only.
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  // The tunnel writes each frame whole under its own lock.
  CO_TRY(auto pc, client_->ListenPacket());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option) {
  TrustTunnelOption copy = option;
  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));

  BaseOption base{.Name = option.Name,
                  .Addr = addr,
                  .Type = constant::AdapterType::kTrustTunnel,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  auto a = std::make_shared<TrustTunnel>(base, copy);
  auto d = a->MakeDialer();
  if (!d) return d.error();

  auto ech = TRY(copy.ECHOpts.Parse());
  const std::string sni = copy.SNI.empty() ? copy.Server : copy.SNI;
  auto tls = TRY(NewClientTLSConfig(sni, copy.Cert));
  tls->client_fingerprint = copy.ClientFingerprint;
  const std::string want = copy.Quic ? "h3" : "h2";
  tls->next_protos = copy.ALPN.empty() ? std::vector<std::string>{want} : copy.ALPN;

  tt::ClientOptions client{
      // HTTP/2 goes over the TLS stream whatever ALPN agreed.
      .dial = [dialer = *d, addr, tls, ech](const ContextPtr& ctx) -> Task<Result<common::net::ConnPtr>> {
        CO_TRY(auto c, co_await dialer->DialContext(ctx, "tcp", addr));
        auto s = co_await ClientTLS(ctx, c, tls, ech);
        if (!s) c->Close();
        co_return s;
      },
      .server = addr,
      .username = copy.UserName,
      .password = copy.Password,
      .alpn = copy.ALPN,
      .health_check = copy.HealthCheck,
      .max_connections = copy.MaxConnections,
      .min_streams = copy.MinStreams,
      .max_streams = copy.MaxStreams,
  };
  if (copy.Quic) {
    client.quic_dial = [dialer = *d, addr, prefer = base.Basic.IPVersion, tls, ech, q = QuicClientOptions(tls->next_protos, copy)](
                           const ContextPtr& ctx) -> Task<Result<quic::ConnectionPtr>> {
      CO_TRY(common::net::AddrPort server, co_await resolveUDPAddr(ctx, addr, prefer));
      quic::ClientOptions o = q;
      // The client certificate as it is now (a file pair is reloaded when it changes).
      if (Error e = ApplyQuicTls(tls, o)) co_return e;
      UseEch(o, ech);
      CO_TRY(auto udp, co_await dialer->ListenPacket(ctx, "udp", "", server));
      auto conn = co_await quic::Dial(udp, common::net::Addr::Udp(server), std::move(o));
      if (!conn) udp->Close();
      co_return conn;
    };
  }
  a->client_ = TRY(tt::PoolClient::New(std::move(client)));
  return a;
}

}  // namespace ferrox::adapter::outbound
