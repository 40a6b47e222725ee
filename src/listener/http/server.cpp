// One client connection of the HTTP proxy: requests are read here, CONNECT and Upgrade leave as
// raw streams, and every other request is fetched by an HTTP client of this connection whose
// dials are tunnel requests over in-memory pipes.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "adapter/inbound/util.hpp"
#include "base/text.hpp"
#include "common/http/client.hpp"
#include "common/http/h1.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/deadline/pipe.hpp"
#include "common/net/netip.hpp"
#include "common/net/relay.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "listener/handshake.hpp"
#include "listener/http/listener.hpp"
#include "listener/http/proxy_headers.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::http {

namespace bhttp = boost::beast::http;
namespace h1 = common::http::detail;
namespace socks5 = transport::socks5;
using common::http::Fields;
using common::http::Request;
using common::http::Response;
using common::net::ConnPtr;

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
// Bodies travel whole through the HTTP layer; larger ones are refused rather than held.
constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr std::string_view kConnectEstablished = "Connection established";

// What the internal client's dials need; the user slot of `additions` changes between requests.
struct DialState {
  constant::TunnelPtr tunnel;
  ConnPtr client;
  std::shared_ptr<Additions> additions;
};

Task<Result<ConnPtr>> DialThroughTunnel(std::shared_ptr<DialState> st, std::string host, uint16_t port) {
  const socks5::Addr target = socks5::ParseAddr(common::net::JoinHostPort(host, std::to_string(port)));
  if (target.empty()) co_return socks5::ReplyError(socks5::kErrAddressNotSupported);
  const Executor ex = co_await asio::this_coro::executor;
  auto [near, far] = common::net::deadline::Pipe(ex);
  auto [conn, md] = adapter::inbound::NewHTTP(target, *st->client, near, *st->additions);
  common::runtime::Spawn(ex, st->tunnel->HandleTCPConn(std::move(conn), std::move(md)), "http proxy dial");
  co_return ConnPtr(std::move(far));
}

std::shared_ptr<common::http::Client> NewInternalClient(std::shared_ptr<DialState> st) {
  common::http::ClientOptions o;
  o.dial = [st](const context::ContextPtr&, const std::string& host, uint16_t port) {
    return DialThroughTunnel(st, host, port);
  };
  o.max_redirects = 0;
  o.max_body_bytes = kMaxBodyBytes;
  o.max_idle_per_host = 100;
  o.idle_timeout = std::chrono::seconds(90);
  return common::http::Client::New(std::move(o));
}

std::string VersionText(int version) { return fmt::format("HTTP/{}.{}", version / 10, version % 10); }

// A head as it goes on the wire: the start line, the fields as given, an empty line.
std::string HeadText(std::string_view start_line, const Fields& fields) {
  std::string out(start_line);
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string StatusLine(int version, unsigned status) {
  return fmt::format("{} {:03d} {}", VersionText(version), status, common::http::StatusText(status));
}

// The absolute-form target split into scheme, host and the rest; nullopt for any other form.
struct AbsoluteTarget {
  std::string scheme;
  std::string host;
  std::string path;
};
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

Request ToRequest(bhttp::request_parser<bhttp::string_body>& parser, const common::net::Conn& conn) {
  auto& msg = parser.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = static_cast<int>(msg.version());
  h1::CopyFields(msg.base(), r.headers);
  if (auto host = r.headers.Get("Host")) r.authority = std::string(*host);
  r.body = std::move(msg.body());
  r.remote_addr = conn.RemoteAddr();
  r.local_addr = conn.LocalAddr();
  return r;
}

// Writes a reply, framed for the client: Content-Length from the body and the keep-alive fields
// when the connection stays open.
Task<Error> WriteReply(common::net::Conn& conn, const Response& reply, bool head_request, bool stay_open) {
  Fields fields;
  std::optional<std::string_view> upstream_length;
  for (const auto& [name, value] : reply.headers) {
    if (boost::beast::iequals(name, "Content-Length")) {
      upstream_length = value;
      continue;
    }
    fields.Add(name, value);
  }
  const bool no_body = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (head_request && upstream_length) {
    fields.Add("Content-Length", std::string(*upstream_length));
  } else if (!no_body) {
    fields.Add("Content-Length", std::to_string(reply.body.size()));
  }
  if (stay_open) {
    fields.Set("Proxy-Connection", "keep-alive");
    fields.Set("Connection", "keep-alive");
    fields.Set("Keep-Alive", "timeout=4");
  } else {
    fields.Set("Connection", "close");
  }
  std::string out = HeadText(StatusLine(reply.version, reply.status), fields);
  if (!head_request && !no_body) out += reply.body;
  IoResult w = co_await conn.Write(out);
  co_return w.err;
}

bool AsksToClose(const Fields& headers) {
  for (auto v : headers.Values("Connection")) {
    if (boost::beast::iequals(v, "close")) return true;
  }
  return false;
}

// Watches the client while its request is out: when the client goes away the request context is
// cancelled, which aborts the upstream exchange. What it reads stays in `in` for the next request.
struct Watch {
  common::runtime::Event done;
};
Task<void> WatchClient(ConnPtr conn, h1::InputBuffer* in, std::shared_ptr<Watch> w, context::CancelFunc cancel) {
  Error err = co_await in->Fill(*conn);
  if (err) cancel();
  w->done.Set();
}

Task<void> HandleUpgrade(ConnPtr conn, Request request, h1::InputBuffer in, constant::TunnelPtr tunnel,
                         Additions additions) {
  removeProxyHeaders(request.headers);
  std::string host = removeExtraHTTPHostPort(request.authority);
  request.headers.Set("Host", host);
  std::string target_text = host;
  if (!common::net::SplitHostPort(target_text)) {
    target_text = common::net::JoinHostPort(host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host,
                                            "80");
  }
  const socks5::Addr target = socks5::ParseAddr(target_text);
  if (target.empty()) {
    conn->Close();
    co_return;
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto [near, far] = common::net::deadline::Pipe(ex);
  auto [tconn, md] = adapter::inbound::NewHTTP(target, *conn, near, additions);
  common::runtime::Spawn(ex, tunnel->HandleTCPConn(std::move(tconn), std::move(md)), "http upgrade");
  ConnPtr upstream = far;

  std::string path = request.target;
  if (auto abs = SplitAbsolute(request.target)) path = abs->path;
  std::string head = HeadText(fmt::format("{} {} {}", request.method, path, VersionText(request.version)), request.headers);
  head += request.body;
  h1::InputBuffer up_in;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(kMaxBodyBytes);
  bool ok = !(co_await upstream->Write(head)).err;
  if (ok) ok = (co_await h1::ReadHead(*upstream, up_in, parser)).ok();
  if (!ok) {
    upstream->Close();
    conn->Close();
    co_return;
  }
  const unsigned status = parser.get().result_int();
  Fields fields;
  h1::CopyFields(parser.get().base(), fields);
  removeProxyHeaders(fields);
  if (status != 101) {
    if ((co_await h1::ReadBody(*upstream, up_in, parser, kMaxBodyBytes)).ok()) {
      Response r{status, static_cast<int>(parser.get().version()), {}, std::move(parser.get().body())};
      for (const auto& [n, v] : fields) {
        if (!boost::beast::iequals(n, "Transfer-Encoding") && !boost::beast::iequals(n, "Connection")) r.headers.Add(n, v);
      }
      co_await WriteReply(*conn, r, request.method == "HEAD", false);
    }
    upstream->Close();
    conn->Close();
    co_return;
  }
  std::string reply = HeadText(StatusLine(static_cast<int>(parser.get().version()), status), fields);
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
  h1::InputBuffer in;
  std::shared_ptr<Watch> watch;

  for (;;) {
    if (watch) {
      co_await watch->done.Wait();
      watch.reset();
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(kMaxBodyBytes);
    if (!(co_await h1::ReadHead(*conn, in, parser)).ok()) break;
    const bool is_connect = parser.get().method() == bhttp::verb::connect;
    const bool upgrade_or_connect = is_connect || parser.upgrade();
    if (!upgrade_or_connect && !(co_await h1::ReadBody(*conn, in, parser, kMaxBodyBytes)).ok()) break;
    Request request = ToRequest(parser, *conn);
    HandshakeDone(*conn);  // a whole request is in: the accept path's bound ends here

    auto pc = request.headers.Get("Proxy-Connection");
    const std::string pc_value = ToLowerASCII(pc.value_or(""));
    const bool keep_alive = std::string_view(pc_value).find_first_not_of(" \t") != std::string_view::npos &&
                            [&] {
                              std::string_view v = pc_value;
                              while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                              while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
                              return v == "keep-alive";
                            }();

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

    Response reply;
    bool upstream_close = false;
    if (!trusted) {
      reply = std::move(*auth_result.response);
    } else if (is_connect) {
      std::string line = fmt::format("{} 200 {}\r\n\r\n", VersionText(request.version), kConnectEstablished);
      if ((co_await conn->Write(line)).err) break;
      auto rest = in.Take();
      ConnPtr handed = conn;
      if (!rest.empty()) handed = std::make_shared<common::net::CachedConn>(conn, std::move(rest));
      auto [c, md] = adapter::inbound::NewHTTPS(request.target, std::move(handed), *st->additions);
      client->CloseIdleConnections();
      co_await tunnel->HandleTCPConn(std::move(c), std::move(md));
      co_return;
    } else {
      if (isUpgradeRequest(request.headers)) {
        client->CloseIdleConnections();
        co_await HandleUpgrade(conn, std::move(request), std::move(in), tunnel, *st->additions);
        co_return;
      }
      if (user != previous_user) {
        client->CloseIdleConnections();
        previous_user = user;
      }
      removeHopByHopHeaders(request.headers);
      auto abs = SplitAbsolute(request.target);
      if (!abs) {
        reply = LocalResponse(400, request.version);
      } else {
        std::string host = removeExtraHTTPHostPort(request.authority.empty() ? abs->host : request.authority);
        Request out;
        out.method = request.method;
        out.target = abs->scheme + "://" + removeExtraHTTPHostPort(abs->host) + abs->path;
        out.headers = std::move(request.headers);
        out.headers.Set("Host", host);
        out.body = std::move(request.body);
        auto [ctx, cancel] = context::WithCancel(context::Context::Background());
        watch = std::make_shared<Watch>();
        common::runtime::Spawn(co_await asio::this_coro::executor, WatchClient(conn, &in, watch, cancel),
                               "http proxy watch");
        auto got = co_await client->Do(ctx, std::move(out));
        cancel();
        if (!got) {
          reply = LocalResponse(502, request.version);
        } else {
          reply = std::move(*got);
          upstream_close = AsksToClose(reply.headers);
          removeHopByHopHeaders(reply.headers);
        }
      }
      reply.version = request.version;
    }

    bool stay_open = keep_alive && (reply.body.size() > 0 || !upstream_close);
    if (co_await WriteReply(*conn, reply, request.method == "HEAD", stay_open) || !stay_open) break;
  }
  conn->Close();
  if (watch) co_await watch->done.Wait();
  client->CloseIdleConnections();
}

}  // namespace ferrox::listener::http
