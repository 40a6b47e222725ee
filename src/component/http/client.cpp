/*
 * Sends HTTP requests over pooled HTTP/1.1 connections and shared HTTP/2 sessions. Do follows
 * redirects and calls RoundTrip for each hop; RoundTrip prefers a live HTTP/2 session, then an
 * idle connection, and otherwise waits for a slot and opens a new one. Exchange1 runs one HTTP/1.1
 * request and reports whether the connection may go back to the pool. Acquire and Release lend
 * connections from the same pool to callers that do their own reading and writing. The pool, the
 * sessions, the slots and the TLS configs are guarded by mu_, which is never held across a
 * co_await.
 */
#include "component/http/client.hpp"

#include <tuple>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "common/net/tcp_conn.hpp"
#include "component/http/h1.hpp"

namespace ferrox::component::http {
namespace {

namespace bhttp = boost::beast::http;
namespace urls = boost::urls;

// Other 3xx statuses, such as 304, go back to the caller as ordinary responses.
bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct Client::Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  uint16_t port = 0;
  std::string authority;  // host[:port] as in the URL
  std::string path;       // origin-form target
  std::string key;        // pool key
};

namespace {

Result<Client::Target> ParseTarget(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return Error::Format("http: invalid URL {:?}", std::string(url));
  urls::url_view u = *parsed;
  Client::Target t;
  t.scheme = ToLowerASCII(u.scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return Error::Format("http: unsupported protocol scheme {:?}", t.scheme);
  }
  if (u.host_type() == urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
  } else {
    t.host = std::string(u.host());
  }
  if (t.host.empty()) return Error::Format("http: no host in request URL");
  // A port that is present but reads as 0 does not fall back to the default; the check below
  // refuses it.
  t.port = u.has_port() ? u.port_number() : (t.scheme == "https" ? 443 : 80);
  if (t.port == 0) return Error::Format("http: invalid port in URL {:?}", std::string(url));
  t.authority = std::string(u.encoded_host_and_port());
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.key = fmt::format("{}://{}", t.scheme, t.authority);
  return t;
}

}  // namespace

// Do and Acquire call shared_from_this, which needs a client owned by a shared_ptr.
std::shared_ptr<Client> Client::New(ClientOptions options) {
  return std::make_shared<Client>(Private{}, std::move(options));
}

Client::Client(Private, ClientOptions options) : options_(std::move(options)) {}

// The first call closes the idle connections and the sessions without active streams; the second
// shuts down the sessions that are left.
Client::~Client() {
  CloseIdleConnections();
  ForceClosePool();
}

// Configs are cached per host and HTTP/2 choice. The lock covers the creation too, so two tasks
// cannot add the same pair twice.
TlsConfigPtr Client::TlsFor(const std::string& host, bool h2) {
  std::lock_guard lock(mu_);
  for (auto& e : tls_configs_) {
    if (e.host == host && e.h2 == h2) return e.config;
  }
  auto config = detail::ClientTlsConfig(options_.tls, host, h2);
  tls_configs_.push_back({host, h2, config});
  return config;
}

// Returns the longest-idle usable connection for `key` together with its slot, or an empty pair.
// Expired connections of any host are closed on the way, but the scan ends at the first hit, so
// later ones wait for another call.
std::pair<common::net::ConnPtr, Client::Slot> Client::TakeIdle(const std::string& key) {
  std::lock_guard lock(mu_);
  Duration now = GetClock().Monotonic();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->since > options_.idle_timeout) {
      it->conn->Close();
      it = idle_.erase(it);
    } else if (it->key == key) {
      std::pair<common::net::ConnPtr, Slot> taken{std::move(it->conn), std::move(it->slot)};
      idle_.erase(it);
      return taken;
    } else {
      ++it;
    }
  }
  return {};
}

// On the early return the connection is closed and its slot freed. As a parameter, `slot` outlives
// the lock, so the permit is given back after mu_ is released.
void Client::PutIdle(const std::string& key, common::net::ConnPtr conn, Slot slot) {
  std::lock_guard lock(mu_);
  size_t same = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
  // A request waiting for a place of this host's gets this one: the connection closes rather than
  // idle while somebody waits (the slot goes back as `slot` goes out of scope).
  const bool wanted = slot && std::static_pointer_cast<common::runtime::AsyncSemaphore>(slot)->Waiting() > 0;
  if (same >= options_.max_idle_per_host || wanted) {
    conn->Close();
    return;
  }
  // Clears the deadline of the finished request, which could otherwise expire while the connection
  // idles.
  conn->SetDeadline(common::net::kNoDeadline);
  idle_.push_back({key, std::move(conn), GetClock().Monotonic(), std::move(slot)});
}

Task<Result<Client::Slot>> Client::TakeSlot(const context::ContextPtr& ctx, const std::string& key) {
  // Zero means no limit, and the empty slot then has nothing to give back.
  if (options_.max_conns_per_host == 0) co_return Slot{};
  std::shared_ptr<common::runtime::AsyncSemaphore> sem;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, s] : slots_) {
      if (k == key) sem = s;
    }
    if (!sem) {
      sem = std::make_shared<common::runtime::AsyncSemaphore>(options_.max_conns_per_host);
      slots_.emplace_back(key, sem);
    }
  }
  if (!sem->TryAcquire()) {
    using namespace asio::experimental::awaitable_operators;
    const context::ContextPtr waiting = ctx ? ctx : context::Context::Background();
    // Whichever finishes first cancels the other, so a request whose context ends stops queueing.
    auto won = co_await (sem->Acquire() || waiting->Done());
    if (won.index() != 0 || !std::get<0>(won)) co_return waiting->Err() ? waiting->Err() : Error::Canceled();
  }
  // The semaphore itself stands for the slot; the deleter gives the permit back.
  co_return Slot(sem.get(), [sem](void*) { sem->Release(); });
}

// Sessions that can take no more requests are dropped first, for every host, and the slots stored
// with them go too.
detail::H2SessionPtr Client::FindH2(const std::string& key) {
  std::lock_guard lock(mu_);
  std::erase_if(h2_, [](const H2Entry& e) { return !e.session->Usable(); });
  for (auto& e : h2_) {
    if (e.key == key) return e.session;
  }
  return nullptr;
}

Task<Result<Response>> Client::Do(context::ContextPtr ctx, Request request) {
  // Keeps the client alive while this coroutine is suspended, even if the caller drops its own
  // pointer.
  auto self = shared_from_this();
  if (!ctx) ctx = context::Context::Background();
  for (int redirects = 0;; ++redirects) {
    auto target = ParseTarget(request.target);
    if (!target) co_return target.error();
    auto response = co_await RoundTrip(ctx, request, target.value());
    if (!response) co_return response.error();
    auto location = response.value().headers.Get("location");
    if (!IsRedirect(response.value().status) || !location) co_return response;
    // With max_redirects = 2, two hops are followed and the third redirect response ends the loop;
    // the error text then counts 3.
    if (redirects >= options_.max_redirects) {
      if (options_.redirect_limit_fails) co_return Error::Format("stopped after {} redirects", redirects + 1);
      co_return response;
    }
    auto ref = urls::parse_uri_reference(*location);
    if (!ref) co_return response;
    urls::url next;
    if (!urls::resolve(urls::parse_absolute_uri(request.target).value(), *ref, next)) co_return response;
    request.target = std::string(next.buffer());
    auto next_target = ParseTarget(request.target);
    // The headers are deleted from the working copy of the request, so they stay away even if a
    // later hop leads back to the first host. A target that does not parse is reported at the top
    // of the next pass.
    if (next_target && next_target.value().host != target.value().host) {
      request.headers.Del("authorization");
      request.headers.Del("cookie");
    }
    unsigned status = response.value().status;
    // A 303 turns every method except HEAD into GET, while 301 and 302 do so only for POST. 307
    // and 308 repeat the method and the body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      request.headers.Del("content-type");
    }
  }
}

Task<Result<Response>> Client::RoundTrip(const context::ContextPtr& ctx, const Request& request, const Target& target) {
  if (auto h2 = FindH2(target.key)) {
    co_return co_await h2->RoundTrip(ctx, request, target.scheme, target.authority, target.path);
  }
  // A pooled connection first; when it turns out stale, once more on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [conn, slot] = TakeIdle(target.key);
    bool reused = conn != nullptr;
    if (!conn) {
      auto place = co_await TakeSlot(ctx, target.key);
      if (!place) co_return place.error();
      // While this request waited, another may have opened an HTTP/2 connection it can share.
      if (auto h2 = FindH2(target.key)) {
        co_return co_await h2->RoundTrip(ctx, request, target.scheme, target.authority, target.path);
      }
      // From here each early return also frees the place, since `slot` is local to this pass.
      slot = std::move(*place);
      auto opened = co_await Open(ctx, target, options_.http2);
      if (!opened) co_return opened.error();
      conn = std::move(opened.value().conn);
      if (opened.value().h2) {
        auto session = detail::H2Session::Client(conn, {options_.max_body_bytes}, options_.write_timeout);
        {
          std::lock_guard lock(mu_);
          // The session keeps the slot, so an HTTP/2 connection counts as one place however many
          // requests share it. It is listed before its first request, so that others can join at
          // once.
          h2_.push_back({target.key, session, std::move(slot)});
        }
        co_return co_await session->RoundTrip(ctx, request, target.scheme, target.authority, target.path);
      }
    }
    // Exchange1 sets this only at its successful end, so an error there leads to Close.
    bool reusable = false;
    auto result = co_await Exchange1(ctx, conn, request, target, reusable);
    if (reusable) {
      PutIdle(target.key, conn, std::move(slot));
    } else {
      conn->Close();
    }
    // The payload is attached only when no byte of a response arrived. On a fresh connection the
    // same failure is final. The old slot is freed as this pass ends, so the next one can take it.
    if (!result && reused && result.error().Payload<ReadStatus>()) continue;
    co_return result;
  }
  // Reached when both passes took a pooled connection and both turned out stale.
  co_return Error::New("http: server closed idle connection");
}

// Dials and, for https, runs the TLS handshake; plain http returns early and is never HTTP/2. The
// result has no deadline left from the handshake, as the user of the connection sets its own.
Task<Result<Client::Opened>> Client::Open(const context::ContextPtr& ctx, const Target& target, bool offer_h2) {
  auto dialed = co_await options_.dial(ctx, target.host, target.port);
  if (!dialed) co_return dialed.error();
  common::net::ConnPtr conn = std::move(dialed).value();
  if (target.scheme != "https") co_return Opened{std::move(conn), false};
  if (auto deadline = ctx->Deadline(); deadline.IsSet()) conn->SetDeadline(deadline);
  // Closing the connection is what wakes a handshake that is still waiting when the context ends.
  auto stop = context::AfterFunc(ctx, [conn] { conn->Close(); });
  auto secured = co_await detail::TlsClient(conn, TlsFor(target.host, offer_h2));
  // Without this, the end of the context could later close a connection that is already pooled or
  // serving another request.
  stop();
  // Once the context has ended, the handshake error is merely a result of the close, so the
  // context's own error is returned.
  if (!secured) co_return ctx->Err() ? ctx->Err() : secured.error();
  conn = secured.value().conn;
  conn->SetDeadline(common::net::kNoDeadline);
  co_return Opened{std::move(conn), secured.value().alpn == detail::kAlpnH2};
}

// Lends a connection with its slot; `fresh` bypasses the pool, and `reused` tells the caller that
// the server may have closed the connection meanwhile. The slot wait applies here as in RoundTrip.
Task<Result<Client::Lease>> Client::Acquire(context::ContextPtr ctx, std::string url, bool fresh) {
  auto self = shared_from_this();
  auto target = ParseTarget(url);
  if (!target) co_return target.error();
  Lease lease{nullptr, false, target.value().authority, target.value().path, target.value().key, nullptr};
  if (!fresh) std::tie(lease.conn, lease.slot) = TakeIdle(lease.key);
  lease.reused = lease.conn != nullptr;
  if (!lease.conn) {
    auto place = co_await TakeSlot(ctx, lease.key);
    if (!place) co_return place.error();
    lease.slot = std::move(*place);
    // HTTP/2 is not offered, because Release may put the connection into the idle pool, which
    // Exchange1 uses for HTTP/1.1.
    auto opened = co_await Open(ctx, target.value(), false);
    if (!opened) co_return opened.error();
    lease.conn = std::move(opened.value().conn);
  }
  co_return lease;
}

// The lease is taken by value, so when the connection is closed its slot is freed on return. Pass
// true only if no unread response bytes remain, or the next request would read them as its own
// answer.
void Client::Release(Lease lease, bool reusable) {
  if (reusable) {
    PutIdle(lease.key, std::move(lease.conn), std::move(lease.slot));
  } else {
    lease.conn->Close();
  }
}

Task<Result<Response>> Client::Exchange1(const context::ContextPtr& ctx, common::net::ConnPtr conn,
                                         const Request& request, const Target& target, bool& reusable) {
  bhttp::request<bhttp::string_body> msg(bhttp::string_to_verb(request.method), target.path, 11);
  // Beast has no verb for this method, so its text is kept and sent as given.
  if (msg.method() == bhttp::verb::unknown) msg.method_string(request.method);
  if (!request.headers.Has("host")) msg.set(bhttp::field::host, target.authority);
  CopyFields(request.headers, msg);
  msg.body() = request.body;
  // Has to follow the body assignment, since Content-Length is worked out from the body.
  msg.prepare_payload();
  std::string wire = Serialize(msg);

  // The context's end closes the connection under a waiting read or write; its deadline becomes
  // the connection's.
  auto deadline = ctx->Deadline();
  conn->SetReadDeadline(deadline);
  // Without a context deadline the write still gets write_timeout, while the read ends with the
  // context or the connection.
  conn->SetWriteDeadline(deadline.IsSet() ? deadline : common::net::DeadlineAfter(options_.write_timeout));
  auto stop = context::AfterFunc(ctx, [conn] { conn->Close(); });
  // Runs at every co_return, so the close callback is disarmed before RoundTrip can pool the
  // connection.
  struct StopOnExit {
    context::StopFunc& stop;
    ~StopOnExit() { stop(); }
  } stop_on_exit{stop};
  auto fail = [&](Error err) -> Error {
    if (ctx->Err()) return ctx->Err();
    // The connection's timer may fire a moment before the context's own.
    if (err.IsTimeout() && deadline.Passed()) return Error::DeadlineExceeded();
    return err;
  };

  auto written = co_await conn->Write(wire);
  if (written.err) co_return fail(written.err);

  // Lives outside the loop because a read may bring in the start of the next response along with a
  // 1xx one.
  InputBuffer in;
  std::optional<bhttp::response_parser<bhttp::string_body>> holder;
  for (;;) {
    // A Beast parser handles a single message, so each interim response needs a new one.
    auto& parser = holder.emplace();
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
    if (options_.max_body_bytes) {
      parser.body_limit(options_.max_body_bytes);
    } else {
      // Zero means unlimited, which must be said explicitly because Beast has a default body
      // limit.
      parser.body_limit(boost::none);
    }
    // A reply to HEAD may announce a Content-Length with no body following; without this the
    // parser would wait for it.
    if (request.method == "HEAD") parser.skip(true);
    auto head = co_await ReadHead(*conn, in, parser);
    if (head.io) {
      Error err = fail(head.io);
      // Nothing of a response came: a reused connection that the server closed while it idled;
      // the caller may send the request again on a fresh one.
      if (in.Size() == 0 && (head.io.IsEOF() || head.io.IsKind(ErrorKind::kUnexpectedEOF))) {
        // RoundTrip looks for this payload to decide whether to try again.
        err = err.WithPayload(head);
      }
      co_return err;
    }
    if (head.parse == bhttp::error::body_limit) co_return Error::New("http: response body too large");
    if (head.parse) co_return Error::Format("http: malformed response: {}", head.parse.message());
    // 1xx responses (100 Continue) precede the real one.
    unsigned status = parser.get().result_int();
    // 101 ends the loop although it is 1xx, because no further HTTP response follows a protocol
    // switch.
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& parser = *holder;
  if (!parser.is_done()) {
    auto body = co_await ReadBody(*conn, in, parser, 0);
    if (body.parse == bhttp::error::body_limit) co_return Error::New("http: response body too large");
    if (body.parse) co_return Error::Format("http: malformed response: {}", body.parse.message());
    if (body.io) co_return fail(body.io);
  }
  Response response;
  response.status = parser.get().result_int();
  response.version = parser.get().version();
  CopyFields(parser.get().base(), response.headers);
  response.body = std::move(parser.get().body());
  // Each condition rules out a connection that cannot serve another request: the server wants to
  // close, the body is ended by the close itself, unexpected bytes are left over, or the context
  // has ended and its callback may have closed the connection.
  reusable = parser.get().keep_alive() && !parser.need_eof() && in.Size() == 0 && !ctx->IsDone();
  co_return response;
}

// The entries are moved out under the lock and closed after it is released. Sessions with active
// requests stay in h2_ and remain shareable.
bool Client::CloseIdleConnections() {
  std::vector<Idle> idle;
  std::vector<detail::H2SessionPtr> quiet;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    std::erase_if(h2_, [&](const H2Entry& e) {
      if (e.session->Active() > 0) return false;
      quiet.push_back(e.session);
      return true;
    });
  }
  for (auto& i : idle) i.conn->Close();
  for (auto& s : quiet) s->Shutdown(std::chrono::seconds(1));
  return true;
}

bool Client::ForceClosePool() {
  std::vector<H2Entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(h2_);
  }
  for (auto& e : all) e.session->Shutdown(std::chrono::seconds(1));
  return true;
}

Dial DirectDial() {
  using common::net::ConnPtr;
  return [](const context::ContextPtr& ctx, const std::string& host, uint16_t port) -> Task<Result<ConnPtr>> {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) co_return Error::Format("dial tcp {}: not an IP address", host);
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await common::net::TcpConn::Dial(ex, {ip, port}, ctx);
    if (!conn) co_return conn.error();
    co_return ConnPtr(conn.value());
  };
}

}  // namespace ferrox::component::http
