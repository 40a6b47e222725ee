// One client connection of the HTTP proxy: requests are read here, CONNECT and Upgrade leave as
// raw streams, and every other request goes out on an upstream connection of this connection's
// HTTP client, whose dials are tunnel requests over in-memory pipes. Bodies stream both ways: at
// most one piece of each is held at a time, and each side waits for the other.
#include "listener/http/server.hpp"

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
#include "listener/http/proxy_headers.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::http {

namespace bhttp = boost::beast::http;
namespace socks5 = transport::socks5;
using common::http::BodyFraming;
using common::http::Fields;
using common::http::InputBuffer;
using common::http::Request;
using common::http::Response;
using common::http::StreamParser;
using common::net::ConnPtr;

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
// How long an upstream may take to answer "Expect: 100-continue" before the body goes anyway.
constexpr auto kContinueWait = std::chrono::seconds(1);
// A body that a local reply leaves unread is read and dropped up to this size, so that the
// connection can go on; a larger one ends it.
constexpr uint64_t kDiscardLimit = 256 * 1024;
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
  o.max_idle_per_host = 100;
  o.idle_timeout = std::chrono::seconds(90);
  return common::http::Client::New(std::move(o));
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

Request ToRequest(const bhttp::request<bhttp::buffer_body>& msg, const common::net::Conn& conn) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  r.version = static_cast<int>(msg.version());
  common::http::CopyFields(msg.base(), r.headers);
  if (auto host = r.headers.Get("Host")) r.authority = std::string(*host);
  r.remote_addr = conn.RemoteAddr();
  r.local_addr = conn.LocalAddr();
  return r;
}

// The fields that tell the client whether its connection stays open.
void SetConnectionFields(Fields& fields, bool stay_open) {
  if (stay_open) {
    fields.Set("Proxy-Connection", "keep-alive");
    fields.Set("Connection", "keep-alive");
    fields.Set("Keep-Alive", "timeout=4");
  } else {
    fields.Set("Connection", "close");
  }
}

bool BodilessStatus(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Writes a local reply (its body empty) to the client.
Task<Error> WriteLocalReply(common::net::Conn& conn, const Response& reply, bool stay_open) {
  Fields fields = reply.headers;
  if (!BodilessStatus(reply.status)) fields.Add("Content-Length", "0");
  SetConnectionFields(fields, stay_open);
  IoResult w = co_await conn.Write(common::http::HeadText(common::http::StatusLine(reply.version, reply.status), fields));
  co_return w.err;
}

bool AsksToClose(const Fields& headers) {
  for (auto v : headers.Values("Connection")) {
    if (boost::beast::iequals(v, "close")) return true;
  }
  return false;
}

bool Keeps(const Fields& headers, std::string_view name, std::string_view token) {
  auto v = headers.Get(name);
  return v && EqualFoldASCII(TrimSpace(*v), token);
}

// Reads and drops the body a local reply left unread; false when it could not be (too large, or
// the client failed), and the connection must end.
Task<bool> DiscardBody(common::net::Conn& conn, InputBuffer& in, StreamParser<true>& parser) {
  if (parser.is_done()) co_return true;
  co_return (co_await common::http::CopyBody(nullptr, BodyFraming::kNone, conn, in, parser, kDiscardLimit)).ok();
}

// Watches the client while its request is out: when the client goes away the request context is
// cancelled, which aborts the upstream exchange. What it reads stays in `in` for the next request.
struct Watch {
  common::runtime::Event done;
};
Task<void> WatchClient(ConnPtr conn, InputBuffer* in, std::shared_ptr<Watch> w, context::CancelFunc cancel) {
  Error err = co_await in->Fill(*conn);
  if (err) cancel();
  w->done.Set();
}

// One plain request on its way: what its request body task and the response side share.
struct Exchange {
  ConnPtr client;
  InputBuffer* client_in;
  StreamParser<true>* request;
  ConnPtr upstream;
  BodyFraming framing;
  context::CancelFunc cancel;
  // The connection's watch slot; filled when the watch starts.
  std::shared_ptr<Watch>* watch;
  // Set when the request body task ended; `body_ok` when the body went upstream whole.
  common::runtime::Event body_done;
  bool body_ok = false;
};

// Starts watching the client (once per request), when nothing else reads from it any more.
void StartWatch(const Executor& ex, Exchange& x) {
  if (*x.watch) return;
  *x.watch = std::make_shared<Watch>();
  common::runtime::Spawn(ex, WatchClient(x.client, x.client_in, *x.watch, x.cancel), "http proxy watch");
}

// Streams the request body from the client to the upstream, beside the response.
Task<void> PumpRequestBody(std::shared_ptr<Exchange> x) {
  auto copy = co_await common::http::CopyBody(x->upstream.get(), x->framing, *x->client, *x->client_in, *x->request);
  x->body_ok = copy.ok();
  // A client that fails in its body is gone: the exchange ends.
  if (!copy.read.ok()) x->cancel();
  if (copy.ok()) StartWatch(co_await asio::this_coro::executor, *x);
  x->body_done.Set();
}

// What became of a forwarded request: whether the connection may carry another one.
using StayOpen = bool;

// The framing of the request that goes upstream: the client's body as it comes, announced in
// `headers`. An empty body is announced for the methods that usually carry one.
BodyFraming UpstreamFraming(const StreamParser<true>& parser, std::string_view method, Fields& headers) {
  headers.Del("Content-Length");
  headers.Del("Keep-Alive");
  if (!parser.is_done() && parser.chunked()) {
    headers.Add("Transfer-Encoding", "chunked");
    return BodyFraming::kChunked;
  }
  const uint64_t length = parser.is_done() ? 0 : parser.content_length().value_or(0);
  if (length > 0 || method == "POST" || method == "PUT" || method == "OPTIONS") {
    headers.Add("Content-Length", std::to_string(length));
  }
  return length > 0 ? BodyFraming::kLength : BodyFraming::kNone;
}

// The framing of the reply to the client, announced in `fields`; `length` is the body's size when
// it is known.
BodyFraming ReplyFraming(const StreamParser<false>& response, const Request& request, Fields& fields,
                         uint64_t& length) {
  const unsigned status = response.get().result_int();
  std::optional<std::string> upstream_length;
  if (auto v = fields.Get("Content-Length")) upstream_length = std::string(*v);
  fields.Del("Content-Length");
  length = 0;
  if (request.method == "HEAD") {
    if (upstream_length) fields.Add("Content-Length", *upstream_length);
    return BodyFraming::kNone;
  }
  if (BodilessStatus(status)) return BodyFraming::kNone;
  if (auto n = response.content_length()) {
    length = *n;
    fields.Add("Content-Length", std::to_string(length));
    return BodyFraming::kLength;
  }
  if (request.version >= common::http::kHttp11) {
    fields.Add("Transfer-Encoding", "chunked");
    return BodyFraming::kChunked;
  }
  return BodyFraming::kUntilClose;
}

// Sends one plain request upstream and streams its response back. `headers` are the request's
// end-to-end fields.
Task<StayOpen> Forward(ConnPtr conn, InputBuffer& in, StreamParser<true>& parser, const Request& request,
                       Fields headers, const AbsoluteTarget& abs, bool keep_alive, common::http::Client& client,
                       std::shared_ptr<Watch>& watch) {
  const Executor ex = co_await asio::this_coro::executor;
  headers.Set("Host", removeExtraHTTPHostPort(request.authority.empty() ? abs.host : request.authority));
  const std::string url = abs.scheme + "://" + removeExtraHTTPHostPort(abs.host) + abs.path;
  const BodyFraming up_framing = UpstreamFraming(parser, request.method, headers);
  const bool has_body = up_framing != BodyFraming::kNone;
  const bool expect = has_body && request.version >= common::http::kHttp11 && Keeps(headers, "Expect", "100-continue");

  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  auto x = std::make_shared<Exchange>(Exchange{conn, &in, &parser, nullptr, up_framing, cancel, &watch, {}, false});
  bool pumping = false;
  auto start_body = [&] {
    pumping = true;
    common::runtime::Spawn(ex, PumpRequestBody(x), "http proxy request body");
  };

  // Only a request without a body goes again, on a fresh connection, when a pooled one turns out
  // to have been closed while it idled.
  std::optional<common::http::Client::Lease> lease;
  context::StopFunc stop_closing;
  InputBuffer up_in;
  std::optional<StreamParser<false>> response;
  common::http::ReadStatus read;
  for (int attempt = 0;; ++attempt) {
    auto got = co_await client.Acquire(ctx, url, attempt > 0);
    if (!got) break;
    lease = std::move(got).value();
    x->upstream = lease->conn;
    // The client's going away (seen by the watch) ends the exchange where it stands.
    if (stop_closing) stop_closing();
    stop_closing = context::AfterFunc(ctx, [up = lease->conn] { up->Close(); });
    const std::string head =
        common::http::HeadText(common::http::RequestLine(request.method, lease->path, common::http::kHttp11), headers);
    read = {};
    if (Error err = (co_await lease->conn->Write(head)).err) {
      read.io = err;
    } else {
      if (!has_body) {
        StartWatch(ex, *x);
      } else if (!expect) {
        start_body();
      } else {
        lease->conn->SetReadDeadline(common::net::DeadlineAfter(kContinueWait));
      }
      for (;;) {
        if (!response) {
          response.emplace();
          response->header_limit(kMaxHeadBytes);
          response->body_limit(boost::none);
          if (request.method == "HEAD") response->skip(true);
        }
        read = co_await common::http::ReadHead(*lease->conn, up_in, *response);
        if (expect && !pumping && (read.io.IsTimeout() || (read.ok() && response->get().result_int() == 100))) {
          // The upstream wants the body, or is slow to say: the client may send it now.
          lease->conn->SetReadDeadline(common::net::kNoDeadline);
          const std::string go_on = common::http::HeadText(common::http::StatusLine(common::http::kHttp11, 100), {});
          if (Error err = (co_await conn->Write(go_on)).err) {
            read = {{}, err};
            break;
          }
          start_body();
          if (read.io) {
            read = {};
            continue;  // a cut head read loses nothing: go on with the same parser
          }
        }
        if (!read.ok()) break;
        const unsigned status = response->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
        response.reset();  // an interim response precedes the real one
      }
      if (expect && !pumping) lease->conn->SetReadDeadline(common::net::kNoDeadline);
    }
    const bool stale = read.io.IsEOF() || read.io.IsKind(ErrorKind::kUnexpectedEOF) ||
                       read.io.Is(common::net::ErrClosedPipe());
    if (!(stale && lease->reused && !has_body && attempt == 0 && up_in.Size() == 0 && !ctx->IsDone())) break;
    client.Release(std::move(*lease), false);
    lease.reset();
    response.reset();
  }

  // Gives the upstream connection back once the request body task is done with it.
  auto finish = [&](bool reusable) -> Task<void> {
    if (stop_closing) stop_closing();
    if (lease && !reusable) lease->conn->Close();
    if (pumping) co_await x->body_done.Wait();
    if (lease) client.Release(std::move(*lease), reusable && (!has_body || x->body_ok));
  };
  // A client told to wait for "100 Continue" that never came has not sent its body; with no word
  // of what it does next, its connection ends with the reply.
  const bool body_withheld = expect && !pumping;

  if (!lease || !read.ok()) {
    co_await finish(false);
    if (ctx->IsDone()) co_return false;  // the client went away
    bool stay_open = keep_alive && !body_withheld;
    if (has_body && !pumping) {
      stay_open = stay_open && co_await DiscardBody(*conn, in, parser);
    } else if (has_body) {
      stay_open = stay_open && x->body_ok;
    }
    cancel();
    co_return !(co_await WriteLocalReply(*conn, LocalResponse(502, request.version), stay_open)) && stay_open;
  }

  Fields fields;
  common::http::CopyFields(response->get().base(), fields);
  const bool upstream_close = AsksToClose(fields);
  removeHopByHopHeaders(fields);
  uint64_t length = 0;
  const BodyFraming down = ReplyFraming(*response, request, fields, length);
  // A reply with a known, positive length keeps a keep-alive client whatever the upstream said;
  // otherwise the upstream's choice stands.
  const bool stay_open =
      keep_alive && (length > 0 || !upstream_close) && down != BodyFraming::kUntilClose && !body_withheld;
  SetConnectionFields(fields, stay_open);
  const std::string reply_head =
      common::http::HeadText(common::http::StatusLine(request.version, response->get().result_int()), fields);
  if ((co_await conn->Write(reply_head)).err) {
    co_await finish(false);
    co_return false;
  }
  auto copy = co_await common::http::CopyBody(down == BodyFraming::kNone ? nullptr : conn.get(), down, *lease->conn,
                                              up_in, *response);
  // A response the upstream frames as having no body must not have one.
  if (down == BodyFraming::kNone && !response->is_done()) copy.read.io = Error::New("unframed response body");
  co_await finish(copy.ok() && response->get().keep_alive() && !response->need_eof() && up_in.Size() == 0 &&
                  !body_withheld && !ctx->IsDone());
  cancel();
  co_return copy.ok() && stay_open && (!has_body || x->body_ok);
}

Task<void> HandleUpgrade(ConnPtr conn, Request request, InputBuffer in, constant::TunnelPtr tunnel,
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
  const std::string head =
      common::http::HeadText(common::http::RequestLine(request.method, path, request.version), request.headers);
  InputBuffer up_in;
  StreamParser<false> parser;
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(boost::none);
  bool ok = !(co_await upstream->Write(head)).err;
  if (ok) ok = (co_await common::http::ReadHead(*upstream, up_in, parser)).ok();
  if (!ok) {
    upstream->Close();
    conn->Close();
    co_return;
  }
  const unsigned status = parser.get().result_int();
  Fields fields;
  common::http::CopyFields(parser.get().base(), fields);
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
    if (!(co_await conn->Write(common::http::HeadText(common::http::StatusLine(parser.get().version(), status), out))).err &&
        framing != BodyFraming::kNone) {
      co_await common::http::CopyBody(conn.get(), framing, *upstream, up_in, parser);
    }
    upstream->Close();
    conn->Close();
    co_return;
  }
  std::string reply = common::http::HeadText(common::http::StatusLine(parser.get().version(), status), fields);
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
    if (!(co_await common::http::ReadHead(*conn, in, parser)).ok()) break;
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
      std::string line = fmt::format("{} 200 {}\r\n\r\n", common::http::VersionText(request.version), kConnectEstablished);
      if ((co_await conn->Write(line)).err) break;
      auto rest = in.Take();
      ConnPtr handed = conn;
      if (!rest.empty()) handed = std::make_shared<common::net::CachedConn>(conn, std::move(rest));
      auto [c, md] = adapter::inbound::NewHTTPS(request.target, std::move(handed), *st->additions);
      client->CloseIdleConnections();
      co_await tunnel->HandleTCPConn(std::move(c), std::move(md));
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
