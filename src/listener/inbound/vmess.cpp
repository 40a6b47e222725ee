#include "listener/inbound/vmess.hpp"

#include <mutex>

#include "adapter/inbound/listen.hpp"
#include "base/text.hpp"
#include "common/runtime/runtime.hpp"
#include "component/tls/config.hpp"
#include "component/tls/reality.hpp"
#include "context/context.hpp"
#include "listener/handler/handler.hpp"
#include "listener/handshake.hpp"
#include "listener/inbound/carrier_server.hpp"
#include "listener/inbound/protocol_server.hpp"
#include "listener/proxy_server.hpp"
#include "listener/inbound/server_entry.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "listener/stream_server.hpp"
#include "log/log.hpp"
#include "transport/vmess/server.hpp"

namespace ferrox::listener::vmess {

namespace tls = component::tls;
namespace proto = transport::vmess;
using common::net::Addr;
using common::net::ConnPtr;

// What every connection task of one server shares; immutable but for the validator's histories.
struct Service {
  handler::ListenerHandlerPtr handler;
  std::shared_ptr<proto::Validator> validator;
  std::shared_ptr<tls::Config> tls;  // none: plain TCP
  component::http::ServerPtr http;   // the WebSocket and gRPC-style carriers; none: VMess right away
};

namespace {

Task<void> Serve(std::shared_ptr<const Service> service, ConnPtr conn, Additions extra) {
  auto result = co_await proto::ReadRequest(*conn, *service->validator);
  if (auto* failure = std::get_if<proto::RequestFailure>(&result)) {
    co_await proto::Refuse(std::move(conn), failure->err);
    co_return;
  }
  HandshakeDone(*conn);
  const proto::Request& request = std::get<proto::Request>(result);
  auto ctx = context::WithValue(context::Context::Background(), handler::SessionAdditions{std::move(extra)});
  ctx = context::WithValue(ctx, handler::SessionUser{request.user});
  handler::SessionMetadata md{"vmess", conn->RemoteAddr(), request.header.destination};
  auto stream = proto::Accept(conn, request);
  Error err;
  switch (request.header.command) {
    case proto::Command::kMux:
      md.Destination = Addr("tcp", std::string(handler::kVmessMuxDestination), 0);
      err = co_await service->handler->NewConnection(ctx, stream, std::move(md));
      break;
    case proto::Command::kTCP:
      err = co_await service->handler->NewConnection(ctx, stream, std::move(md));
      break;
    case proto::Command::kUDP: {
      const Addr remote = md.Destination;
      auto flow = std::make_shared<proto::PacketConn>(stream, remote, false);
      err = co_await service->handler->NewPacketConnection(ctx, std::move(flow), std::move(md));
      break;
    }
  }
  if (err) stream->Close();
}

void Spawn(const std::shared_ptr<const Service>& service, ConnPtr conn, Additions extra) {
  const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
  common::runtime::Spawn(session_ex, Serve(service, std::move(conn), std::move(extra)), "vmess connection");
}

}  // namespace

Listener::Listener(config::VmessServer config, std::shared_ptr<const Service> service)
    : config_(std::move(config)), service_(std::move(service)) {}

Listener::~Listener() = default;

std::vector<Addr> Listener::AddrList() const {
  std::vector<Addr> out;
  for (const auto& l : listeners_) {
    if (auto a = common::net::AddrPort::Parse(l->Address())) out.push_back(Addr::Tcp(*a));
  }
  return out;
}

Error Listener::Close() {
  closed_.store(true, std::memory_order_release);
  Error last;
  for (const auto& l : listeners_) {
    if (Error e = l->Close()) last = e;
  }
  return last;
}

void Listener::HandleConn(ConnPtr conn, Additions extra) const { Spawn(service_, std::move(conn), std::move(extra)); }

Result<ListenerPtr> Listener::New(constant::TunnelPtr tunnel, Additions additions, const config::VmessServer& config) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName(std::string(kDefaultInName)), adapter::inbound::WithSpecialRules("")};
  }
  auto h = TRY(handler::NewListenerHandler(
      handler::ListenerConfig{std::move(tunnel), constant::Type::kVmess, additions, Duration{}, config.Stream.MuxOption}));
  std::vector<proto::User> users;
  for (const auto& u : config.Users.value_or(std::vector<config::VmessUser>{})) users.push_back({u.Username, u.UUID, u.AlterID});
  auto tls_config = TRY(BuildServerTls(config.Stream.Tls, config.Stream.RealityConfig));
  auto made = std::make_shared<Service>(
      Service{std::move(h), std::make_shared<proto::Validator>(users), std::move(tls_config), nullptr});
  const inbound::HttpCarriers carriers{config.Stream.WsPath, config.Stream.GrpcServiceName, std::nullopt};
  if (made->tls && carriers.Any()) made->tls->next_protos = carriers.Alpn();
  made->http = TRY(inbound::NewCarrierServer(
      carriers, [weak = std::weak_ptr<const Service>(made)](ConnPtr c) -> Task<void> {
        if (auto s = weak.lock()) co_return co_await Serve(std::move(s), std::move(c), {});
        c->Close();
      }));
  std::shared_ptr<const Service> service = made;
  auto l = std::make_shared<Listener>(config, service);
  for (std::string_view addr : Split(config.Listen, ',')) {
    auto tcp = adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", addr);
    if (!tcp) {
      l->Close();
      return tcp.error();
    }
    auto on_conn = [service](ConnPtr c) {
      // The task keeps the service, and with it the HTTP server, for as long as it serves.
      auto serve = [](std::shared_ptr<const Service> s, ConnPtr c) -> Task<void> {
        c = co_await inbound::OpenCarried(std::move(c), s->tls, s->http);
        if (c) co_await Serve(std::move(s), std::move(c), {});
      };
      const Executor session_ex = common::runtime::SessionExecutor(c->GetExecutor());
      common::runtime::Spawn(session_ex, serve(service, std::move(c)), "vmess connection");
    };
    l->listeners_.push_back(StreamServer::Start(std::move(*tcp), std::string(addr), std::move(on_conn)));
  }
  return l;
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  // The same user-information form as the Shadowsocks URL: name in the user, UUID in the password.
  auto u = TRY(shadowsocks::ParseSSURL(text));
  return VmessURL{std::move(u.addr), std::move(u.cipher), std::move(u.password)};
}

}  // namespace ferrox::listener::vmess

namespace ferrox::listener::inbound {

Result<constant::InboundListenerPtr> NewVmess(VmessOption option) {
  if (!option.Server.Users) return Error::New("vmess: missing users");
  Base base = TRY(NewEntryBase(option));
  return constant::InboundListenerPtr(std::make_shared<ServerEntry<config::VmessServer, vmess::Listener>>(
      "vmess", "Vmess", std::move(option), std::move(base), &vmess::New));
}

}  // namespace ferrox::listener::inbound
