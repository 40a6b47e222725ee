#include "listener/inbound/trusttunnel.hpp"

#include "adapter/inbound/listen.hpp"
#include "base/text.hpp"
#include "common/runtime/runtime.hpp"
#include "common/net/deadline/deadline_conn.hpp"
#include "common/net/deadline/deadline_packet_conn.hpp"
#include "listener/handler/handler.hpp"
#include "listener/proxy_server.hpp"
#include "listener/quic_tls.hpp"
#include "transport/quic/congestion/select.hpp"

namespace ferrox::listener::inbound {

namespace tt = transport::trusttunnel;

namespace trusttunnel {

namespace {

constexpr std::string_view kErrNoCertificate = "disallow using TrustTunnel without certificates config";

struct Networks {
  bool tcp = false;
  bool udp = false;
};

Networks NetworksOf(const std::vector<std::string>& list) {
  Networks n;
  if (list.empty()) n.tcp = true;
  for (const auto& entry : list) {
    const std::string lower = ToLowerASCII(entry);
    if (lower.starts_with("tcp")) {
      n.tcp = true;
    } else if (lower.starts_with("udp")) {
      n.udp = true;
    }
  }
  return n;
}

context::ContextPtr SessionContext(const Additions& additions, const std::string& user) {
  auto ctx = context::WithValue(context::Context::Background(), handler::SessionAdditions{additions});
  return context::WithValue(ctx, handler::SessionUser{user});
}

}  // namespace

Listener::Listener(config::TrustTunnelServer config, std::shared_ptr<tt::Service> service)
    : config_(std::move(config)), service_(std::move(service)) {}

std::map<std::string, std::string> UserPasswords(const config::AuthUsers& users) {
  std::map<std::string, std::string> out;
  for (const auto& u : users.value_or(std::vector<config::AuthUser>{})) out[u.Username] = u.Password;
  return out;
}

Listener::~Listener() = default;

std::vector<common::net::Addr> Listener::AddrList() const {
  auto out = sockets_.AddrList();
  for (const auto& q : quic_) out.push_back(q->LocalAddr());
  return out;
}

Error Listener::Close() {
  Error err = sockets_.Close();
  // The service closes the QUIC servers it serves.
  if (service_) service_->Close();
  for (const auto& q : quic_) q->Close();
  return err;
}

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, Additions additions,
                                                const config::TrustTunnelServer& config) {
  // Without both halves of a key pair no TLS is built, and the server refuses to start below.
  std::shared_ptr<component::tls::Config> tls;
  if (!config.Tls.Certificate.empty() && !config.Tls.PrivateKey.empty()) {
    tls = TRY(BuildServerTls(config.Tls));
  }
  auto base = TRY(NewServerBase(std::move(tunnel), std::move(additions), kDefaultInName, constant::Type::kTrustTunnel, {}));
  if (!tls) return Error::New(std::string(kErrNoCertificate));
  const Networks networks = NetworksOf(config.Network);
  transport::quic::ServerOptions q;
  if (networks.udp) TRY_VOID(ApplyQuicServerTls(config.Tls.Certificate, config.Tls.PrivateKey, tls, q));
  q.alpn = {"h3"};
  q.datagrams = true;
  q.idle_timeout = std::chrono::seconds(74);
  q.max_streams = uint64_t{1} << 60;  // tunnels are streams: the peer is never held back by a count
  q.early_data = true;
  q.accept_early = true;
  q.sender = transport::quic::congestion::SenderFor(config.CongestionController, static_cast<uint32_t>(config.CWND));

  auto handler = base.handler;
  tt::ServiceOptions options;
  options.users = UserPasswords(config.Users);
  options.tls = tls;
  options.on_stream = [handler, additions = base.additions](common::net::ConnPtr conn,
                                                            tt::TunnelInfo info) -> Task<void> {
    auto ctx = SessionContext(additions, info.user);
    handler::SessionMetadata md{"trusttunnel", info.source, info.destination};
    auto stream = common::net::deadline::NewDeadlineConn(conn);
    if (co_await handler->NewConnection(ctx, stream, std::move(md))) stream->Close();
  };
  options.on_packets = [handler, additions = base.additions](common::net::PacketConnPtr pc,
                                                             tt::TunnelInfo info) -> Task<void> {
    auto ctx = SessionContext(additions, info.user);
    handler::SessionMetadata md{"trusttunnel", info.source, info.destination};
    auto flow = common::net::deadline::NewDeadlinePacketConn(pc);
    co_await handler->NewPacketConnection(ctx, flow, std::move(md));
    flow->Close();
  };
  auto service = std::make_shared<tt::Service>(std::move(options));
  auto l = std::make_shared<Listener>(config, service);
  if (networks.tcp) {
    if (Error e = l->sockets_.Open(config.Listen, true, kErrNoCertificate,
                                   [service](common::net::ConnPtr c) { service->Accept(std::move(c)); })) {
      service->Close();
      return e;
    }
  }
  if (networks.udp) {
    for (std::string_view addr : Split(config.Listen, ',')) {
      auto udp = adapter::inbound::ListenPacket(common::runtime::IoExecutor(), "udp", addr);
      if (!udp) {
        l->Close();
        return udp.error();
      }
      auto server = transport::quic::Server::Listen(*udp, q);
      if (!server) {
        (*udp)->Close();
        l->Close();
        return server.error();
      }
      l->quic_.push_back(*server);
      common::runtime::Spawn(common::runtime::IoExecutor(), service->ServeQuic(*server), "trusttunnel h3");
    }
  }
  return l;
}

}  // namespace trusttunnel

Result<constant::InboundListenerPtr> NewTrustTunnel(TrustTunnelOption option) {
  Base base = TRY(NewEntryBase(option));
  return constant::InboundListenerPtr(std::make_shared<ProtocolEntry<config::TrustTunnelServer, trusttunnel::Listener>>(
      "trusttunnel", "TrustTunnel", std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
