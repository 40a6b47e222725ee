#include "listener/inbound/trojan.hpp"

#include <map>

#include "adapter/inbound/util.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/read_full.hpp"
#include "common/net/relay.hpp"
#include "common/runtime/runtime.hpp"
#include "component/dialer/dialer.hpp"
#include "component/tls/stream.hpp"
#include "listener/inbound/carrier_server.hpp"
#include "component/tls/reality.hpp"
#include "context/context.hpp"
#include "listener/handler/handler.hpp"
#include "listener/handshake.hpp"
#include "listener/proxy_server.hpp"
#include "listener/inbound/stream_datagrams.hpp"
#include "log/log.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/mux/session.hpp"
#include "transport/mux/smux.hpp"
#include "transport/trojan/trojan.hpp"

namespace ferrox::listener::inbound {

namespace trojan_codec = transport::trojan;
namespace socks5 = transport::socks5;
using common::net::Addr;
using common::net::ConnPtr;

namespace trojan {

// What every connection task of one server shares; immutable.
struct Service : ServerBase {
  std::map<std::string, std::string, std::less<>> keys;  // key -> user name
  transport::shadowsocks::core::CipherPtr cipher;
  std::shared_ptr<component::tls::Config> tls;
  std::string fallback;
  component::http::ServerPtr http;  // the WebSocket and gRPC-style carriers; none: Trojan right away
};

namespace {

constexpr std::string_view kDefaultSSMethod = "AES-128-GCM";
constexpr std::string_view kErrNoProtection = "disallow using Trojan without both certificates/reality/ss config";
// The first bytes we read to decide on the key: enough for the key and its line end of a real
// client, which sends them with its request in one record.
constexpr size_t kFirstRead = 4096;
constexpr size_t kKeyAndCRLF = trojan_codec::kKeyLength + 2;
// Bytes a multiplexed session may hold received and unread over all its streams.
constexpr size_t kMuxSessionBuffer = 4 << 20;

bool IsLowerHex(std::byte b) {
  const auto c = std::to_integer<char>(b);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A connection whose key no user has: the fallback server gets what the client sent and the
// rest of the stream, so a prober sees that server's answer and nothing of ours.
Task<void> serveFallback(std::shared_ptr<const Service> service, ConnPtr conn, std::span<const std::byte> sent) {
  auto fb = co_await component::dialer::DialContext(context::Context::Background(), "tcp", service->fallback);
  if (!fb) {
    log::Debugln("[Trojan] fallback {} unreachable: {}", service->fallback, fb.error());
    conn->Close();
    co_return;
  }
  if (!sent.empty()) {
    if (IoResult w = co_await (*fb)->Write(sent); w.err) {
      (*fb)->Close();
      conn->Close();
      co_return;
    }
  }
  HandshakeDone(*conn);
  co_await common::net::Relay(std::move(conn), std::move(*fb));
}

Task<void> serveRequest(std::shared_ptr<const Service> service, ConnPtr conn, Additions additions, bool in_mux);

// Command 127: the rest of the connection is an smux (version 1) session whose every stream carries
// a short request of its own. Keep-alives stay off, as the clients that speak it send none.
Task<void> serveMux(std::shared_ptr<const Service> service, ConnPtr conn, Additions additions) {
  auto session = transport::mux::Session::Start(
      std::move(conn), std::make_unique<transport::mux::SmuxCodec>(transport::mux::SmuxOptions{.version = 1}),
      {.client = false, .session_buffer = kMuxSessionBuffer});
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    ConnPtr c = std::move(*stream);
    const Executor ex = c->GetExecutor();
    common::runtime::Spawn(ex, serveRequest(service, std::move(c), additions, true), "trojan multiplexed stream");
  }
  session->Close();
}

// The request after the key and its line end: command, destination, line end (none inside a
// multiplexed stream, where a further multiplex request ends the stream).
Task<void> serveRequest(std::shared_ptr<const Service> service, ConnPtr conn, Additions additions, bool in_mux) {
  auto req = co_await trojan_codec::ReadRequest(*conn, !in_mux);
  if (!req || (in_mux && req->command == trojan_codec::kCommandMux)) {
    conn->Close();
    co_return;
  }
  HandshakeDone(*conn);
  if (req->command == trojan_codec::kCommandMux) {
    co_await serveMux(std::move(service), std::move(conn), std::move(additions));
  } else if (req->command == trojan_codec::kCommandTCP) {
    co_await service->handler->HandleSocket(std::move(req->destination), std::move(conn), std::move(additions));
  } else {
    Additions all = service->additions;
    all.insert(all.end(), additions.begin(), additions.end());
    co_await ServeStreamDatagrams(std::make_shared<trojan_codec::PacketConn>(std::move(conn)), "Trojan", service->tunnel,
                                  constant::Type::kTrojan, std::move(all));
  }
}

// The Trojan stream over whatever carrier brought it: the cipher layer, the key, the request.
Task<void> handleCarried(std::shared_ptr<const Service> service, ConnPtr conn, Additions extra) {
  if (service->cipher) conn = service->cipher->StreamConn(std::move(conn));

  std::vector<std::byte> first(kFirstRead);
  size_t n = 0;
  bool failed = false;
  while (n < kKeyAndCRLF) {
    IoResult r = co_await conn->Read(std::span(first).subspan(n));
    n += r.n;
    if (r.err) {
      failed = true;
      break;
    }
    const auto head = std::span(first).first(std::min(n, trojan_codec::kKeyLength));
    if (!std::all_of(head.begin(), head.end(), IsLowerHex)) break;
  }
  first.resize(n);

  auto user = service->keys.end();
  if (n >= kKeyAndCRLF) {
    user = service->keys.find(std::string_view(reinterpret_cast<const char*>(first.data()), trojan_codec::kKeyLength));
  }
  if (user == service->keys.end()) {
    if (service->fallback.empty() || (failed && n == 0)) {
      conn->Close();
      co_return;
    }
    co_await serveFallback(service, std::move(conn), first);
    co_return;
  }

  extra.push_back(adapter::inbound::WithInUser(user->second));
  first.erase(first.begin(), first.begin() + kKeyAndCRLF);  // the line end is not checked
  if (!first.empty()) conn = common::net::NewCachedConn(std::move(conn), std::move(first));
  co_await serveRequest(std::move(service), std::move(conn), std::move(extra), false);
}

Task<void> handleConn(std::shared_ptr<const Service> service, ConnPtr conn, Additions extra) {
  conn = co_await OpenCarried(std::move(conn), service->tls, service->http);
  if (conn) co_await handleCarried(std::move(service), std::move(conn), std::move(extra));
}

void spawnConn(const std::shared_ptr<const Service>& service, ConnPtr conn, Additions extra) {
  const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
  common::runtime::Spawn(session_ex, handleConn(service, std::move(conn), std::move(extra)), "trojan connection");
}

}  // namespace

Listener::Listener(config::TrojanServer config, std::shared_ptr<const Service> service)
    : config_(std::move(config)), service_(std::move(service)) {}

Listener::~Listener() = default;

void Listener::HandleConn(ConnPtr conn, Additions extra) const { spawnConn(service_, std::move(conn), std::move(extra)); }

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, Additions additions,
                                                const config::TrojanServer& config) {
  auto service = std::make_shared<Service>();
  static_cast<ServerBase&>(*service) = TRY(NewServerBase(std::move(tunnel), std::move(additions), kDefaultInName,
                                                         constant::Type::kTrojan, config.Stream.MuxOption));
  for (const auto& u : config.Users) service->keys[trojan_codec::Key(u.Password)] = u.Username;
  if (config.TrojanSSOption.Enabled) {
    if (config.TrojanSSOption.Password.empty()) return Error::New("empty password");
    const std::string method =
        config.TrojanSSOption.Method.empty() ? std::string(kDefaultSSMethod) : config.TrojanSSOption.Method;
    service->cipher = TRY(transport::shadowsocks::core::PickCipher(method, {}, config.TrojanSSOption.Password));
  }
  service->tls = TRY(BuildServerTls(config.Stream.Tls, config.Stream.RealityConfig));
  const HttpCarriers carriers{config.Stream.WsPath, config.Stream.GrpcServiceName, std::nullopt};
  if (service->tls && carriers.Any()) service->tls->next_protos = carriers.Alpn();
  service->http = TRY(NewCarrierServer(
      carriers, [weak = std::weak_ptr<const Service>(service)](ConnPtr c) -> Task<void> {
        if (auto s = weak.lock()) co_return co_await handleCarried(std::move(s), std::move(c), {});
        c->Close();
      }));
  service->fallback = config.Fallback;

  auto l = std::make_shared<Listener>(config, service);
  const bool is_protected = service->tls || service->cipher;
  if (Error e = l->sockets_.Open(config.Listen, is_protected, kErrNoProtection,
                                 [service](ConnPtr c) { spawnConn(service, std::move(c), {}); })) {
    return e;
  }
  return l;
}

}  // namespace trojan

Result<constant::InboundListenerPtr> NewTrojan(TrojanOption option) {
  Base base = TRY(NewEntryBase(option));
  return constant::InboundListenerPtr(std::make_shared<ProtocolEntry<config::TrojanServer, trojan::Listener>>(
      "trojan", "Trojan", std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
