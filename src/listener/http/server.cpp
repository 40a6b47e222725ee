// One client connection of the HTTP proxy: requests are read here, CONNECT and Upgrade leave as
// raw streams, and every other request goes out on an upstream connection of this connection's
// HTTP client, whose dials are tunnel requests over in-memory pipes. Bodies stream both ways: at
// most one piece of each is held at a time, and each side waits for the other.
#include "listener/http/server.hpp"

#include <fmt/format.h>

#include "adapter/inbound/util.hpp"
#include "base/text.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/deadline/pipe.hpp"
#include "common/net/netip.hpp"
#include "common/net/relay.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/client.hpp"
#include "component/http/h1.hpp"
#include "context/context.hpp"
#include "listener/handshake.hpp"
#include "listener/http/forward.hpp"
#include "listener/http/proxy_headers.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::http {

namespace bhttp = boost::beast::http;
namespace socks5 = transport::socks5;
namespace {

constexpr std::string_view kConnectEstablished = "Connection established";

// What the internal client's dials need; the user slot of `additions` changes between requests.
struct DialState {
  constant::TunnelPtr tunnel;
  ConnPtr client;
  std::shared_ptr<Additions> additions;
};

Task<Result<ConnPtr>> DialThroughTunnel(std::shared_ptr<DialState> st, std::string host, uint16_t port) {
  const socks5::Addr target = socks5::FromDestination(common::net::Destination::FromHost(host, port));
  if (target.empty()) co_return socks5::ReplyError(socks5::kErrAddressNotSupported);
  const Executor ex = co_await asio::this_coro::executor;
  auto [near, far] = common::net::deadline::Pipe(ex);
  auto [conn, md] = adapter::inbound::NewHTTP(target, *st->client, near, *st->additions);
  common::runtime::Spawn(ex, constant::HandleTCPHolding(st->tunnel, std::move(conn), std::move(md)), "http proxy dial");
  co_return ConnPtr(std::move(far));
}

std::shared_ptr<component::http::Client> NewInternalClient(std::shared_ptr<DialState> st) {
  component::http::ClientOptions o;
  o.dial = [st](const context::ContextPtr&, const std::string& host, uint16_t port) {
    return DialThroughTunnel(st, host, port);
  };
  o.max_redirects = 0;
  o.max_idle_per_host = 100;
  o.idle_timeout = std::chrono::seconds(90);
  return component::http::Client::New(std::move(o));
}

// The absolute-form target split; nullopt for any other form.
std::optional<AbsoluteTarget> SplitAbsolute(std::string_view target) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  AbsoluteTarget t;
  t.scheme = ToLowerASCII(target.substr(0, sep));
  std::string_view rest = target.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  t.host = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (t.path.front() != '/') t.path.insert(0, "/");
  if (t.host.empty()) return std::nullopt;
  return t;
}

Request ToRequest(const bhttp::request<bhttp::buffer_body>& msg, const common::net::Conn& conn) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = static_cast<int>(msg.version());
  component::http::CopyFields(msg.base(), r.headers);
  if (auto host = r.headers.Get("Host")) r.authority = std::string(*host);
  r.remote_addr = conn.RemoteAddr();
  r.local_addr = conn.LocalAddr();
  return r;
}

// The Host header's destination; without a port, port 80 (a bracketed IPv6 literal unwrapped).
socks5::Addr UpgradeTarget(const std::string& host) {
  if (common::net::SplitHostPort(host)) return socks5::ParseAddr(host);
  const bool bracketed = host.size() > 1 && host.front() == '[';
  return socks5::FromDestination(common::net::Destination::FromHost(bracketed ? host.substr(1, host.size() - 2) : host, 80));
}

Task<void> HandleUpgrade(ConnPtr conn, Request request, InputBuffer in, constant::TunnelPtr tunnel,
                         Additions additions) {
  removeProxyHeaders(request.headers);
  std::string host = removeExtraHTTPHostPort(request.authority);
  request.headers.Set("Host", host);
  const socks5::Addr target = UpgradeTarget(host);
  if (target.empty()) {
    conn->Close();
    co_return;
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto [near, far] = common::net::deadline::Pipe(ex);
  auto [tconn, md] = adapter::inbound::NewHTTP(target, *conn, near, additions);
  common::runtime::Spawn(ex, constant::HandleTCPHolding(tunnel, std::move(tconn), std::move(md)), "http upgrade");
  ConnPtr upstream = far;

  std::string path = request.target;
  if (auto abs = SplitAbsolute(request.target)) path = abs->path;
  const std::string head =
      component::http::HeadText(component::http::RequestLine(request.method, path, request.version), request.headers);
  InputBuffer up_in;
  StreamParser<false> parser;
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(boost::none);
  bool ok = !(co_await upstream->Write(head)).err;
  if (ok) ok = (co_await component::http::ReadHead(*upstream, up_in, parser)).ok();
  if (!ok) {
    upstream->Close();
    conn->Close();
    co_return;
  }
  const unsigned status = parser.get().result_int();
  Fields fields;
  component::http::CopyFields(parser.get().base(), fields);
  removeProxyHeaders(fields);
  if (status != 101) {
    // Any other answer goes back whole, framed for a client whose connection then closes.
    std::optional<std::string> length;
    if (auto v = fields.Get("Content-Length")) length = std::string(*v);
    Fields out;
    for (const auto& [n, v] : fields) {
      if (!EqualFoldASCII(n, "Transfer-Encoding") && !EqualFoldASCII(n, "Connection") &&
          !EqualFoldASCII(n, "Content-Length")) {
        out.Add(n, v);
      }
    }
    BodyFraming framing = BodyFraming::kNone;
    if (request.method == "HEAD") {
      if (length) out.Add("Content-Length", *length);
    } else if (!BodilessStatus(status)) {
      framing = BodyFraming::kUntilClose;
      if (auto n = parser.content_length()) {
        framing = BodyFraming::kLength;
        out.Add("Content-Length", std::to_string(*n));
      }
    }
    SetConnectionFields(out, false);
    if (!(co_await conn->Write(
              component::http::HeadText(component::http::StatusLine(parser.get().version(), status), out)))
             .err &&
        framing != BodyFraming::kNone) {
      co_await component::http::CopyBody(conn.get(), framing, *upstream, up_in, parser);
    }
    upstream->Close();
    conn->Close();
    co_return;
  }
  std::string reply = component::http::HeadText(component::http::StatusLine(parser.get().version(), status), fields);
  auto early = up_in.Take();
  reply.append(reinterpret_cast<const char*>(early.data()), early.size());
  if ((co_await conn->Write(reply)).err) {
    upstream->Close();
    conn->Close();
    co_return;
  }
  auto client_rest = in.Take();
  ConnPtr client = conn;
  if (!client_rest.empty()) client = std::make_shared<common::net::CachedConn>(conn, std::move(client_rest));
  co_await common::net::Relay(std::move(client), std::move(upstream));
}

bool WantsKeepAlive(const Fields& headers) { return Keeps(headers, "Proxy-Connection", "keep-alive"); }

}  // namespace

Task<void> HandleConn(ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  auto st = std::make_shared<DialState>();
  st->tunnel = tunnel;
  st->client = conn;
  st->additions = std::make_shared<Additions>(std::move(additions));
  st->additions->push_back(adapter::inbound::Placeholder());
  auto client = NewInternalClient(st);
  const auto authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  std::string previous_user;
  std::string verified_user;
  InputBuffer in;
  std::shared_ptr<Watch> watch;

  for (bool first = true;; first = false) {
    // Every request head is bounded, so a silent or trickling client is closed rather than waited
    // for: the first by the handshake bound the accept path armed, each later one by the same bound
    // counted from the end of the previous reply. The bound covers a watch still reading for the
    // previous request: a client that stays silent after its reply ends that read. (Arming the first
    // again here would only move the accept path's bound later.)
    if (!first) ArmHandshake(*conn);
    if (watch) {
      co_await watch->done.Wait();
      watch.reset();
    }
    StreamParser<true> parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(boost::none);
    if (!(co_await component::http::ReadHead(*conn, in, parser)).ok()) break;
    HandshakeDone(*conn);  // a whole head is in: the bound ends here
    const bool is_connect = parser.get().method() == bhttp::verb::connect;
    Request request = ToRequest(parser.get(), *conn);
    const bool keep_alive = WantsKeepAlive(request.headers);

    AuthOutcome auth_result = authenticate(request, authenticator.get());
    std::string user = auth_result.user;
    if (!auth_result.response) {
      trusted = true;
      if (authenticator) verified_user = user;
    } else if (trusted && !auth_result.user.empty()) {
      // A trusted connection is still served, but never under a name that failed its check.
      user = verified_user;
    } else if (trusted) {
      user.clear();
    }
    st->additions->back() = adapter::inbound::WithInUser(user);

    std::optional<Response> local;
    if (!trusted) {
      local = std::move(*auth_result.response);
    } else if (is_connect) {
      std::string line =
          fmt::format("{} 200 {}\r\n\r\n", component::http::VersionText(request.version), kConnectEstablished);
      if ((co_await conn->Write(line)).err) break;
      auto rest = in.Take();
      ConnPtr handed = conn;
      if (!rest.empty()) handed = std::make_shared<common::net::CachedConn>(conn, std::move(rest));
      auto [c, md] = adapter::inbound::NewHTTPS(request.target, std::move(handed), *st->additions);
      client->CloseIdleConnections();
      co_await tunnel->HandOffTCPConn(std::move(c), std::move(md));
      co_return;
    } else if (isUpgradeRequest(request.headers)) {
      client->CloseIdleConnections();
      co_await HandleUpgrade(conn, std::move(request), std::move(in), tunnel, *st->additions);
      co_return;
    } else {
      if (user != previous_user) {
        client->CloseIdleConnections();
        previous_user = user;
      }
      Fields headers = std::move(request.headers);
      removeHopByHopHeaders(headers);
      if (auto abs = SplitAbsolute(request.target)) {
        if (!co_await Forward(conn, in, parser, request, std::move(headers), *abs, keep_alive, *client, watch)) break;
        continue;
      }
      local = LocalResponse(400, request.version);
    }

    // A local reply: the body of its request is read and dropped first.
    local->version = request.version;
    const bool stay_open = keep_alive && co_await DiscardBody(*conn, in, parser);
    if (co_await WriteLocalReply(*conn, *local, stay_open) || !stay_open) break;
  }
  conn->Close();
  if (watch) co_await watch->done.Wait();
  client->CloseIdleConnections();
}

Result<StreamServerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings) {
  return StartProxyServer(std::move(tunnel), std::move(additions), settings, "DEFAULT-HTTP", HandleConn);
}

}  // namespace ferrox::listener::http
