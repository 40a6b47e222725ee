/*
 * Sorts accepted connections and runs the server's table of split sessions. HandleConn reads four
 * bytes, then the request head, and either hands the connection back with those bytes replayed or
 * passes the request to HandleWS or HandleSplit. HandleSplit checks path and token and picks the
 * operation. Authorize makes a half pipe, returns one end to the caller as the tunnel stream and
 * files the other in sessions_ under a new token, by which later requests find it. SessionClose
 * and ReapLater take sessions out again; both release mu_ before closing the end.
 */
#include <charconv>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/frame/aead.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/errors.hpp"
#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "component/http/h1.hpp"
#include "component/http/head.hpp"
#include "transport/sudoku/obfs/httpmask/half_pipe.hpp"
#include "transport/sudoku/obfs/httpmask/masker.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel_server_parts.hpp"
#include "transport/ws/websocket.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

using common::convert::Base64Alphabet;
using common::net::ConnPtr;
using RequestHead = TunnelServer::RequestHead;
using detail::TeeConn;
using detail::HeaderOf;
using detail::NowUnix;
using detail::Replaying;
using detail::SimpleResponse;
using detail::WriteText;
namespace http = component::http;

namespace detail {

ConnPtr Replaying(const ConnPtr& conn, std::vector<std::byte> replay) {
  if (replay.empty()) return conn;
  return common::net::NewCachedConn(conn, std::move(replay));
}

// The result of the write is dropped: the callers below close the connection right afterwards
// whether it succeeded or not.
Task<void> WriteText(common::net::Conn& c, std::string_view text) {
  co_await c.Write(std::as_bytes(std::span(text.data(), text.size())));
}

// Trailing line breaks are cut before the length is taken, and an empty text falls back to the
// reason phrase, so SimpleResponse(200, "") sends the body "OK". "Connection: close" fits the
// callers below, which close the connection after writing.
std::string SimpleResponse(unsigned code, std::string_view text) {
  std::string_view reason = component::http::StatusText(code);
  if (code == 413) reason = "Request Entity Too Large";
  std::string body(text);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  if (body.empty()) body = std::string(reason);
  const http::Fields fields{
      {"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}, {"Connection", "close"}};
  return http::HeadText(http::StatusLine(http::kHttp11, code, reason), fields) + body;
}

// `name` must be lower case, since HeadOf stores lower-cased keys. A missing field and an empty
// one both give "".
std::string HeaderOf(const RequestHead& h, const std::string& name) {
  auto it = h.headers.find(name);
  return it == h.headers.end() ? std::string() : it->second;
}

int64_t NowUnix() { return GetClock().Now().Unix(); }

}  // namespace detail

namespace {

constexpr auto kHeadTimeout = std::chrono::seconds(5);
// A head above this limit makes ReadHead fail, and HandleConn then passes the connection through
// instead of answering it.
constexpr size_t kMaxHead = 32768;

// 16 random bytes become 22 characters of unpadded URL-safe base64, which can stand in a query
// value without escaping.
std::string NewSessionToken() {
  std::array<std::byte, 16> b{};
  common::frame::RandomBytes(b);
  return common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                       Base64Alphabet::kRawURL);
}

RequestHead HeadOf(const bhttp::request_parser<bhttp::empty_body>& parser) {
  RequestHead h;
  const auto& msg = parser.get();
  h.method = std::string(msg.method_string());
  h.target = std::string(msg.target());
  h.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) {
    std::string name = ToLowerASCII(TrimSpace(std::string_view(f.name_string())));
    // The first of several fields with the same name wins; later ones are ignored.
    if (name.empty() || h.headers.contains(name)) continue;
    h.headers.emplace(std::move(name), std::string(TrimSpace(std::string_view(f.value()))));
  }
  return h;
}

}  // namespace

std::string NormalizeTunnelMode(std::string_view mode) {
  const std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
  return "legacy";
}

// Normalizes the options once, so that HandleConn can compare mode_ directly with the lower-cased
// kind of a request. Negative durations take the defaults just as zero does.
TunnelServer::TunnelServer(Private, TunnelServerOptions o)
    : mode_(NormalizeTunnelMode(o.mode)),
      path_root_(NormalizePathRoot(o.path_root)),
      pass_through_on_reject_(o.pass_through_on_reject),
      auth_(TunnelAuth::New(o.auth_key, o.auth_skew)),
      pull_read_timeout_(o.pull_read_timeout > Duration{} ? o.pull_read_timeout : std::chrono::seconds(10)),
      session_ttl_(o.session_ttl > Duration{} ? o.session_ttl : std::chrono::seconds(120)),
      early_(std::move(o.early_handshake)) {}

// The server has to be owned by a shared_ptr, because Authorize calls shared_from_this for the
// reaper.
std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions options) {
  return std::make_shared<TunnelServer>(Private{}, std::move(options));
}

size_t TunnelServer::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

Task<Handled> TunnelServer::HandleConn(ConnPtr conn) {
  if (!conn) co_return Handled{HandleResult::kDone, nullptr, Error::New("nil conn")};
  // One deadline covers the first four bytes and the whole head; it is not renewed in between.
  // Each way out of the reading clears it, or it would still cut off the reads of whoever gets the
  // connection next.
  conn->SetReadDeadline(common::net::DeadlineAfter(kHeadTimeout));
  std::array<std::byte, 4> first{};
  IoResult r = co_await common::net::ReadFull(*conn, first);
  if (r.err) {
    conn->SetReadDeadline(common::net::kNoDeadline);
    // With nothing read there is nothing to replay, so the error is reported. One to three bytes
    // are passed through without it, even after a timeout, and the caller decides what they are.
    if (r.n == 0) co_return Handled{HandleResult::kDone, nullptr, r.err};
    co_return Handled{HandleResult::kPassThrough, Replaying(conn, {first.begin(), first.begin() + r.n}), {}};
  }
  if (!LooksLikeHTTPRequestStart(first)) {
    conn->SetReadDeadline(common::net::kNoDeadline);
    co_return Handled{HandleResult::kPassThrough, Replaying(conn, {first.begin(), first.end()}), {}};
  }

  Request req;
  req.raw = conn;
  req.tee = std::make_shared<TeeConn>(conn);
  // These four bytes were read before the tee existed, so they are kept separately; they also go
  // into req.in so that the parser sees the request from its first byte.
  req.first.assign(first.begin(), first.end());
  req.in.Append(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
  req.parser = std::make_unique<bhttp::request_parser<bhttp::empty_body>>();
  req.parser->header_limit(kMaxHead);
  req.parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // the body is the handler's
  // Without eager parsing the parser stops at the end of the header and leaves body bytes to the
  // handler.
  req.parser->eager(false);
  component::http::ReadStatus st = co_await component::http::ReadHead(*req.tee, req.in, *req.parser);
  conn->SetReadDeadline(common::net::kNoDeadline);
  if (!st.ok()) co_return Handled{HandleResult::kPassThrough, Replaying(conn, req.Replay()), {}};
  req.head = HeadOf(*req.parser);

  std::string kind = ToLowerASCII(TrimSpace(HeaderOf(req.head, "x-sudoku-tunnel")));
  auto url = common::url::Parse(req.head.target);
  // A target that does not parse leaves req.url empty; HandleSplit parses it again to detect this.
  if (url) req.url = std::move(*url);
  if (kind.empty() && auth_ && url) {
    // A request that lost its tunnel header on the way (a proxy that drops unknown fields) is
    // still ours when its token verifies for exactly one split mode.
    if (auto path = StripPathRoot(path_root_, req.url.path); path && IsMaskPath(*path)) {
      const std::string token = req.Token();
      const bool stream = auth_->VerifyValue(token, "stream", req.head.method, *path, NowUnix());
      const bool poll = auth_->VerifyValue(token, "poll", req.head.method, *path, NowUnix());
      if (stream != poll) kind = stream ? "stream" : "poll";
    }
  }
  // Unmarked requests are passed through in every mode and, unlike those from Refuse, are not
  // flagged as rejected.
  if (kind.empty()) co_return Handled{HandleResult::kPassThrough, Replaying(conn, req.Replay()), {}};
  if (mode_ == "legacy") co_return co_await Refuse(req, 404, "not found");
  // A kind the mode does not admit, such as "ws" on a "poll" server, falls through to the 404 at
  // the end, as does an unknown kind.
  const bool any = mode_ == "auto";
  if (kind == "ws" && (any || mode_ == "ws")) co_return co_await HandleWS(req);
  if ((kind == "stream" || kind == "poll") && (any || mode_ == kind)) co_return co_await HandleSplit(req, kind);
  co_return co_await Refuse(req, 404, "not found");
}

// Either hands the untouched connection back open, with its bytes replayed and `rejected` set, or
// writes the response, closes and reports kDone. Nothing may have been written to req.raw before
// the call, or a replay would no longer start from a fresh exchange.
Task<Handled> TunnelServer::Refuse(Request& req, unsigned code, std::string_view text) {
  if (pass_through_on_reject_) {
    co_return Handled{HandleResult::kPassThrough, Replaying(req.raw, req.Replay()), {}, true};
  }
  co_await WriteText(*req.raw, SimpleResponse(code, text));
  req.raw->Close();
  co_return Handled{};
}

Task<Handled> TunnelServer::HandleSplit(Request& req, std::string_view mode) {
  if (!common::url::Parse(req.head.target)) co_return co_await Refuse(req, 400, "bad request");
  auto path = StripPathRoot(path_root_, req.url.path);
  if (!path || !IsMaskPath(*path)) co_return co_await Refuse(req, 404, "not found");
  req.path = *path;
  // The token is checked against the path without the root. A failure gets the same 404 as an
  // unknown path.
  if (auth_ && !auth_->VerifyValue(req.Token(), mode, req.head.method, req.path, NowUnix())) {
    co_return co_await Refuse(req, 404, "not found");
  }
  const auto query = req.url.Query();
  const std::string token = query.Get("token");
  const bool close = query.Get("close") == "1";
  const bool fin = query.Get("fin") == "1";
  const std::string method = ToUpperASCII(req.head.method);

  if (method == "GET") {
    if (req.path == "/session" && token.empty()) {
      auto early = ParseEarlyDataQuery(req.url);
      if (!early) co_return co_await Refuse(req, 400, "bad request");
      co_return co_await Authorize(req, *early);
    }
    if (req.path == "/stream" && !token.empty()) {
      // An unknown session is refused here, before Pull takes over the request. SessionHas is used
      // because SessionGet would count the check as activity and put off the reaper.
      if (pass_through_on_reject_ && !SessionHas(token)) co_return co_await Refuse(req, 404, "not found");
      co_return co_await Pull(req, mode, token);
    }
    co_return co_await Refuse(req, 400, "bad request");
  }
  if (method == "POST") {
    if (req.path == "/api/v1/upload" && !token.empty()) {
      if (pass_through_on_reject_ && !SessionHas(token)) co_return co_await Refuse(req, 404, "not found");
      if (close || fin) {
        // "close" wins when both flags are set. "fin" shuts only the session end's write side, so
        // the session stays in the table for further pulls. Either is answered with 200 even when
        // the token is unknown.
        if (close) {
          SessionClose(token);
        } else if (ConnPtr end = SessionGet(token)) {
          end->CloseWrite();
        }
        co_await WriteText(*req.raw, SimpleResponse(200, ""));
        req.raw->Close();
        co_return Handled{};
      }
      co_return co_await Push(req, mode, token);
    }
    // This also takes a POST to the upload path that has no token.
    if (mode == "stream") co_return co_await HandleDuplex(req);
    co_return co_await Refuse(req, 400, "bad request");
  }
  co_return co_await Refuse(req, 400, "bad request");
}

// The returned stream is a pipe end, not the request's connection, which is why that connection
// can be closed before kStartTunnel is returned. Without early data or a prepare handler the plain
// pipe end is handed out and the early answer stays empty.
Task<Handled> TunnelServer::Authorize(Request& req, std::span<const uint8_t> early) {
  const std::string token = NewSessionToken();
  // The session's end outlives this request's connection (the reaper below may drop it last), so
  // its deadline timers belong to the process's executors, not to the context that accepted.
  auto [tunnel_end, session_end] = NewHalfPipe(common::runtime::IoExecutor());
  ConnPtr stream = tunnel_end;
  std::vector<uint8_t> early_answer;
  if (!early.empty() && early_ && early_->prepare) {
    auto prepared = co_await early_->prepare(std::vector<uint8_t>(early.begin(), early.end()));
    // The session is not in the table yet, so no reaper would ever close the two ends; each
    // failure here has to do it.
    if (!prepared) {
      tunnel_end->Close();
      session_end->Close();
      // Nothing of the request is replayed: it carried a client flight that failed.
      if (pass_through_on_reject_) co_return Handled{HandleResult::kPassThrough, req.raw, {}, true};
      co_await WriteText(*req.raw, SimpleResponse(404, "not found"));
      req.raw->Close();
      co_return Handled{};
    }
    early_answer = std::move(prepared->response_payload);
    if (prepared->wrap_conn) {
      auto keyed = prepared->wrap_conn(tunnel_end);
      if (!keyed) {
        tunnel_end->Close();
        session_end->Close();
        co_await WriteText(*req.raw, SimpleResponse(500, "internal error"));
        req.raw->Close();
        co_return Handled{};
      }
      // A wrapper that succeeds with a null connection leaves the plain pipe end in use; the user
      // hash is attached in both cases.
      stream = std::make_shared<EarlyHandshakeConn>(*keyed ? *keyed : stream, prepared->user_hash);
    }
  }
  {
    // The session must be filed before the token is sent, because the client may use it as soon as
    // the response arrives.
    std::lock_guard lock(mu_);
    sessions_[token] = Session{session_end, GetClock().Monotonic()};
  }
  // The reaper belongs to the session table, not to this request's connection: it runs on the
  // process's executors and keeps the server alive until its session is gone.
  common::runtime::Spawn([](std::shared_ptr<TunnelServer> self, std::string t) -> Task<void> {
    co_await self->ReapLater(std::move(t));
  }(shared_from_this(), token), "sudoku tunnel reaper");
  const std::string body = AuthorizeResponseBody(token, early_answer);
  const http::Fields fields{{"Content-Type", "application/octet-stream"},
                            {"Cache-Control", "no-store"},
                            {"Pragma", "no-cache"},
                            {"Content-Length", std::to_string(body.size())},
                            {"Connection", "close"}};
  co_await WriteText(*req.raw, http::HeadText(http::StatusLine(http::kHttp11, 200), fields) + body);
  req.raw->Close();
  co_return Handled{HandleResult::kStartTunnel, stream, {}};
}

// Sleeps until the session could expire at the earliest, then looks again. With a limit of 120 s
// and a last use at 100 s, it wakes at 120 s, finds 20 s idle, waits another 100 s and closes the
// session at 220 s. It also ends when the session is already gone.
Task<void> TunnelServer::ReapLater(std::string token) {
  Duration wait = session_ttl_;
  for (;;) {
    co_await SleepFor(wait);
    ConnPtr expired;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(token);
      if (it == sessions_.end()) co_return;
      const Duration idle = GetClock().Monotonic() - it->second.last_active;
      if (idle >= session_ttl_) {
        expired = std::move(it->second.end);
        sessions_.erase(it);
      } else {
        // The floor of 50 ms keeps a tiny remainder from turning into a run of very short sleeps.
        wait = std::max<Duration>(session_ttl_ - idle, std::chrono::milliseconds(50));
      }
    }
    if (expired) {
      expired->Close();
      co_return;
    }
  }
}

// Looking a session up counts as activity and restarts its idle time. The returned pointer keeps
// the end alive after the session is erased, but the end may be closed meanwhile.
ConnPtr TunnelServer::SessionGet(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second.last_active = GetClock().Monotonic();
  return it->second.end;
}

bool TunnelServer::SessionHas(const std::string& token) {
  std::lock_guard lock(mu_);
  return sessions_.contains(token);
}

// Does nothing for an unknown token, so a repeated close is harmless. Whichever of this and
// ReapLater erases the entry first is the one that closes the end.
void TunnelServer::SessionClose(const std::string& token) {
  ConnPtr end;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    end = std::move(it->second.end);
    sessions_.erase(it);
  }
  end->Close();
}

}  // namespace ferrox::transport::sudoku::obfs::httpmask
