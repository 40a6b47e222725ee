#include "listener/inbound/vless.hpp"

#include <map>

#include "common/net/conn.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/tls/reality.hpp"
#include "listener/handler/handler.hpp"
#include "listener/handshake.hpp"
#include "listener/proxy_server.hpp"
#include "listener/inbound/carrier_server.hpp"
#include "listener/inbound/stream_datagrams.hpp"
#include "transport/mux/muxcool.hpp"
#include "transport/vless/encryption.hpp"
#include "transport/vless/vision.hpp"
#include "transport/vless/vless.hpp"

namespace ferrox::listener::inbound {

namespace vless_codec = transport::vless;
using common::net::Addr;
using common::net::ConnPtr;
using common::utils::UUID;

namespace vless {

struct Service : ServerBase {
  std::map<UUID, std::string> users;         // id -> name
  std::map<std::string, std::string> flows;  // name -> flow
  std::shared_ptr<component::tls::Config> tls;
  component::http::ServerPtr http;  // the WebSocket, gRPC-style and XHTTP carriers; none: VLESS right away
  transport::vless::encryption::ServerInstancePtr decryption;  // none without `decryption`
};

namespace {

constexpr std::string_view kErrNoProtection = "disallow using Vless without any certificates/reality/decryption config";

// The server's side of the stream: the two response bytes go out in front of the first reply.
class serverConn final : public common::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (written_) co_return co_await inner_->Write(data);
    written_ = true;
    std::vector<std::byte> first{std::byte{vless_codec::kVersion}, std::byte{0}};
    first.insert(first.end(), data.begin(), data.end());
    IoResult r = co_await inner_->Write(first);
    if (r.err) co_return IoResult{0, r.err};
    co_return IoResult{data.size(), {}};
  }
  using WrapperConn::Write;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_; }

 private:
  bool written_ = false;  // the writing task's
};

// The one destination of a UDP stream as a datagram address.
Addr DatagramAddr(const transport::socks5::Addr& dst) {
  if (auto ip = dst.UDPAddr()) return *ip;
  const auto& b = dst.Bytes();
  const std::string host(b.begin() + 2, b.begin() + 2 + b[1]);
  return Addr("udp", host, static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]));
}

// Both spellings of the Vision flow are one flow.
bool SameFlow(std::string_view a, std::string_view b) {
  return a == b || (vless_codec::IsVisionFlow(a) && vless_codec::IsVisionFlow(b));
}

void spawnConn(std::shared_ptr<const Service> service, ConnPtr conn) {
  const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
  auto serve = [](std::shared_ptr<const Service> service, ConnPtr conn) -> Task<void> {
    conn = co_await OpenCarried(std::move(conn), service->tls, service->http);
    if (conn && co_await NewConnection(service, conn, {})) conn->Close();
  };
  common::runtime::Spawn(session_ex, serve(std::move(service), std::move(conn)), "vless connection");
}

}  // namespace

Task<Error> NewConnection(std::shared_ptr<const Service> service, ConnPtr conn, Additions extra) {
  if (service->decryption) {
    CO_TRY(conn, co_await service->decryption->Handshake(conn));
  }
  CO_TRY(vless_codec::Request req, co_await vless_codec::ReadRequest(*conn));
  auto user = service->users.find(req.User);
  if (user == service->users.end()) co_return Error::Format("unknown UUID: {}", req.User.String());
  const std::string& want = req.Addons.Flow;
  const auto flow = service->flows.find(user->second);
  const std::string have = flow == service->flows.end() ? "" : flow->second;
  if (!want.empty() && !SameFlow(want, have)) {
    co_return Error::Format("flow mismatch: expected {}, but got {}", have.empty() ? "none" : have, want);
  }
  ConnPtr sc = std::make_shared<serverConn>(conn);
  if (!want.empty()) {
    if (!vless_codec::IsVisionFlow(want)) co_return Error::Format("unknown flow: {}", want);
    auto vision = vless_codec::vision::Conn::New(sc, conn, req.User);
    if (!vision) co_return Error::Wrap("initialize vision", vision.error());
    if (req.Command == vless_codec::kCommandUDP) co_return Error::Format("{} flow does not support UDP", vless_codec::kFlowVision);
    sc = std::move(*vision);
  }
  extra.push_back(adapter::inbound::WithInUser(user->second));
  HandshakeDone(*conn);
  switch (req.Command) {
    case vless_codec::kCommandTCP:
      co_await service->handler->HandleSocket(std::move(req.Destination), std::move(sc), std::move(extra));
      co_return Error{};
    case vless_codec::kCommandUDP: {
      const Addr dst = DatagramAddr(req.Destination);
      common::net::PacketConnPtr pc = std::make_shared<vless_codec::PacketConn>(std::move(sc), dst);
      if (dst.IsDomain() && dst.Host() == vless_codec::kPacketAddrHost) {
        pc = std::make_shared<vless_codec::PacketAddrConn>(std::move(pc));
      }
      Additions all = service->additions;
      all.insert(all.end(), extra.begin(), extra.end());
      co_await ServeStreamDatagrams(std::move(pc), "Vless", service->tunnel, constant::Type::kVless, std::move(all));
      co_return Error{};
    }
    default: {
      // A multiplexed request carries Mux.Cool (XUDP among it): the handler serves it as it serves
      // a VMess one.
      const common::net::Destination mux{std::string(transport::mux::kMuxCoolDestination), {},
                                         transport::mux::kMuxCoolDestinationPort};
      co_await service->handler->HandleSocket(transport::socks5::FromDestination(mux), std::move(sc), std::move(extra));
      co_return Error{};
    }
  }
}

Listener::Listener(config::VlessServer config, std::shared_ptr<const Service> service)
    : config_(std::move(config)), service_(std::move(service)) {}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, Additions additions,
                                                const config::VlessServer& config) {
  auto service = std::make_shared<Service>();
  static_cast<ServerBase&>(*service) = TRY(NewServerBase(std::move(tunnel), std::move(additions), kDefaultInName,
                                                         constant::Type::kVless, config.Stream.MuxOption));
  for (const auto& u : config.Users) {
    service->users[common::utils::UUIDMap(u.UUID)] = u.Username;
    service->flows[u.Username] = u.Flow;
  }
  service->decryption = TRY(transport::vless::encryption::NewServer(config.Decryption));
  // From here on a failure stops the decryption layer it made.
  struct CloseOnFailure {
    std::shared_ptr<Service> service;
    ~CloseOnFailure() {
      if (service && service->decryption) service->decryption->Close();
    }
  } close_on_failure{service};
  service->tls = TRY(BuildServerTls(config.Stream.Tls, config.Stream.RealityConfig));
  const auto& x = config.XHTTPConfig;
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "packet-up" && x.Mode != "stream-up" && x.Mode != "stream-one") {
    return Error::New("unsupported xhttp mode");
  }
  HttpCarriers carriers{config.Stream.WsPath, config.Stream.GrpcServiceName, std::nullopt};
  if (x.Enabled()) {
    carriers.xhttp = transport::xhttp::Config{.host = x.Host, .path = x.Path, .mode = x.Mode};
    carriers.xhttp->no_sse_header = x.NoSSEHeader;
    carriers.xhttp->sc_stream_up_server_secs = x.ScStreamUpServerSecs;
    carriers.xhttp->sc_max_each_post_bytes = x.ScMaxEachPostBytes;
  }
  if (service->tls && carriers.Any()) service->tls->next_protos = carriers.Alpn();
  service->http = TRY(NewCarrierServer(
      carriers, [weak = std::weak_ptr<const Service>(service)](ConnPtr c) -> Task<void> {
        auto s = weak.lock();
        if (!s || co_await NewConnection(std::move(s), c, {})) c->Close();
      }));

  auto l = std::make_shared<Listener>(config, service);
  if (Error e = l->sockets_.Open(config.Listen, service->tls != nullptr || service->decryption != nullptr,
                                 kErrNoProtection, [service](ConnPtr c) { spawnConn(service, std::move(c)); })) {
    return e;
  }
  close_on_failure.service = nullptr;
  return l;
}

Error Listener::Close() {
  Error err = sockets_.Close();
  if (service_->decryption) service_->decryption->Close();
  return err;
}

}  // namespace vless

Result<constant::InboundListenerPtr> NewVless(VlessOption option) {
  Base base = TRY(NewEntryBase(option));
  return constant::InboundListenerPtr(std::make_shared<ProtocolEntry<config::VlessServer, vless::Listener>>(
      "vless", "Vless", std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
