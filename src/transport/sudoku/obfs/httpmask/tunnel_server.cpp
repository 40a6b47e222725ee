#include <charconv>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/frame/aead.hpp"
#include "common/http/h1.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/errors.hpp"
#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "transport/sudoku/obfs/httpmask/half_pipe.hpp"
#include "transport/sudoku/obfs/httpmask/masker.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"
#include "transport/ws/websocket.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

namespace bhttp = boost::beast::http;
using common::convert::Base64Alphabet;
using common::net::ConnPtr;

// The request line and fields, names lower-cased and trimmed, the first of each name kept.
struct TunnelServer::RequestHead {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;
};
using RequestHead = TunnelServer::RequestHead;

namespace {

constexpr auto kHeadTimeout = std::chrono::seconds(5);
constexpr size_t kMaxHead = 32768;
constexpr size_t kMaxStreamPush = 1 << 20;
constexpr auto kPushWriteTimeout = std::chrono::seconds(30);
constexpr size_t kPullPiece = 32768;
constexpr auto kPullSpan = std::chrono::seconds(30);

// Keeps every byte read through it, so that a request that turns out not to be ours can be
// replayed to whoever handles the connection next.
class TeeConn final : public common::net::WrapperConn {
 public:
  explicit TeeConn(ConnPtr inner) : WrapperConn(std::move(inner)) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    IoResult r = co_await inner_->Read(buf);
    seen.insert(seen.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    co_return r;
  }
  std::vector<std::byte> seen;
};

// The connection handed back: `replay` first, then the connection itself.
ConnPtr Replaying(const ConnPtr& conn, std::vector<std::byte> replay) {
  if (replay.empty()) return conn;
  return common::net::NewCachedConn(conn, std::move(replay));
}

Task<void> WriteText(common::net::Conn& c, std::string_view text) {
  co_await c.Write(std::as_bytes(std::span(text.data(), text.size())));
}

std::string SimpleResponse(unsigned code, std::string_view text) {
  std::string_view reason = common::http::StatusText(code);
  if (code == 413) reason = "Request Entity Too Large";
  std::string body(text);
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.pop_back();
  if (body.empty()) body = std::string(reason);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     code, reason, body.size(), body);
}

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
    "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";

Task<Error> WriteChunk(common::net::Conn& c, std::string_view data) {
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.append(data);
  out.append("\r\n");
  IoResult r = co_await c.Write(std::as_bytes(std::span(out.data(), out.size())));
  co_return r.err;
}

// The stream of a one-request full-duplex tunnel: reads take the request body (chunked, of a
// given length, or up to the end of the connection), each write goes out at once as one chunk of
// the response, and closing ends the response and the connection.
class DuplexBodyConn final : public common::net::WrapperConn {
 public:
  enum class Framing { kChunked, kLength, kToEnd };
  DuplexBodyConn(ConnPtr raw, std::shared_ptr<common::net::BufferedConn> body, Framing framing, uint64_t length)
      : WrapperConn(std::move(raw)), body_(std::move(body)), framing_(framing), left_(length) {}

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return IoResult{};
    switch (framing_) {
      case Framing::kToEnd:
        co_return co_await body_->Read(buf);
      case Framing::kLength: {
        if (left_ == 0) co_return IoResult{0, Error::EOF_()};
        IoResult r = co_await body_->Read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left_))));
        left_ -= r.n;
        if (r.err && r.err.IsEOF() && left_ > 0) r.err = Error::UnexpectedEOF();
        co_return r;
      }
      case Framing::kChunked:
        co_return co_await ReadChunked(buf);
    }
    co_return IoResult{0, Error::EOF_()};
  }

  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (data.empty()) co_return IoResult{};
    auto guard = co_await write_mu_.ScopedLock();
    if (Error e = co_await WriteChunk(*inner_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
      co_return IoResult{0, e};
    }
    co_return IoResult{data.size(), {}};
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    // The last chunk goes out unless a write is under way; the connection ends either way.
    if (!write_mu_.TryLock()) return inner_->Close();
    auto self = std::static_pointer_cast<DuplexBodyConn>(shared_from_this());
    common::runtime::Spawn(inner_->GetExecutor(), [](std::shared_ptr<DuplexBodyConn> self) -> Task<void> {
      self->inner_->SetWriteDeadline(common::net::DeadlineAfter(std::chrono::seconds(5)));
      co_await WriteText(*self->inner_, "0\r\n\r\n");
      self->write_mu_.Unlock();
      self->inner_->Close();
    }(std::move(self)), "sudoku duplex close");
    return {};
  }

 private:
  // Reads one line of the chunk framing (without its CR LF).
  Task<Result<std::string>> ReadLine() {
    std::string line;
    for (;;) {
      auto b = co_await body_->ReadByte();
      if (!b) co_return b.error().IsEOF() ? Error::UnexpectedEOF() : b.error();
      const char c = static_cast<char>(*b);
      if (c == '\n') break;
      if (line.size() >= 4096) co_return Error::New("chunk line too long");
      line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
  }

  Task<IoResult> ReadChunked(std::span<std::byte> buf) {
    while (chunk_left_ == 0) {
      if (done_) co_return IoResult{0, Error::EOF_()};
      if (need_crlf_) {
        auto crlf = co_await ReadLine();
        if (!crlf || !crlf->empty()) co_return IoResult{0, crlf ? Error::New("malformed chunk end") : crlf.error()};
        need_crlf_ = false;
      }
      auto line = co_await ReadLine();
      if (!line) co_return IoResult{0, line.error()};
      std::string_view size = TrimSpace(std::string_view(*line).substr(0, line->find(';')));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (size.empty() || ec != std::errc() || end != size.data() + size.size()) {
        co_return IoResult{0, Error::New("malformed chunk size")};
      }
      if (n == 0) {
        // Trailers up to the empty line.
        for (;;) {
          auto t = co_await ReadLine();
          if (!t) co_return IoResult{0, t.error()};
          if (t->empty()) break;
        }
        done_ = true;
        co_return IoResult{0, Error::EOF_()};
      }
      chunk_left_ = n;
      need_crlf_ = true;
    }
    IoResult r = co_await body_->Read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), chunk_left_))));
    chunk_left_ -= r.n;
    if (r.err && r.n > 0) r.err = {};
    if (r.err && r.err.IsEOF()) r.err = Error::UnexpectedEOF();
    co_return r;
  }

  std::shared_ptr<common::net::BufferedConn> body_;
  const Framing framing_;
  uint64_t left_ = 0;
  uint64_t chunk_left_ = 0;
  bool need_crlf_ = false;
  bool done_ = false;
  common::runtime::AsyncMutex write_mu_;
  std::atomic<bool> closed_{false};
};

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
    if (name.empty() || h.headers.contains(name)) continue;
    h.headers.emplace(std::move(name), std::string(TrimSpace(std::string_view(f.value()))));
  }
  return h;
}

std::string HeaderOf(const RequestHead& h, const std::string& name) {
  auto it = h.headers.find(name);
  return it == h.headers.end() ? std::string() : it->second;
}

int64_t NowUnix() { return GetClock().Now().Unix(); }

}  // namespace

std::string NormalizeTunnelMode(std::string_view mode) {
  const std::string m = ToLowerASCII(TrimSpace(mode));
  if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
  return "legacy";
}

struct TunnelServer::Request {
  ConnPtr raw;
  std::shared_ptr<TeeConn> tee;
  std::vector<std::byte> first;  // the 4 bytes read before the head
  common::http::InputBuffer in;  // what the head parse read beyond the head
  std::unique_ptr<bhttp::request_parser<bhttp::empty_body>> parser;
  RequestHead head;
  common::url::URL url;
  std::string path;  // below the root

  // Every byte read from the connection so far, in order.
  std::vector<std::byte> Replay() const {
    std::vector<std::byte> out = first;
    out.insert(out.end(), tee->seen.begin(), tee->seen.end());
    return out;
  }
  // The connection reading the bytes behind the head first.
  ConnPtr Rest() { return Replaying(raw, in.Take()); }
  std::string Token() const {
    std::string t = HeaderOf(head, "authorization");
    return t.empty() ? url.Query().Get("auth") : t;
  }
};

TunnelServer::TunnelServer(Private, TunnelServerOptions o)
    : mode_(NormalizeTunnelMode(o.mode)),
      path_root_(NormalizePathRoot(o.path_root)),
      pass_through_on_reject_(o.pass_through_on_reject),
      auth_(TunnelAuth::New(o.auth_key, o.auth_skew)),
      pull_read_timeout_(o.pull_read_timeout > Duration{} ? o.pull_read_timeout : std::chrono::seconds(10)),
      session_ttl_(o.session_ttl > Duration{} ? o.session_ttl : std::chrono::seconds(120)),
      early_(std::move(o.early_handshake)) {}

std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions options) {
  return std::make_shared<TunnelServer>(Private{}, std::move(options));
}

size_t TunnelServer::SessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

Task<Handled> TunnelServer::HandleConn(ConnPtr conn) {
  if (!conn) co_return Handled{HandleResult::kDone, nullptr, Error::New("nil conn")};
  conn->SetReadDeadline(common::net::DeadlineAfter(kHeadTimeout));
  std::array<std::byte, 4> first{};
  IoResult r = co_await common::net::ReadFull(*conn, first);
  if (r.err) {
    conn->SetReadDeadline(common::net::kNoDeadline);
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
  req.first.assign(first.begin(), first.end());
  req.in.Append(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
  req.parser = std::make_unique<bhttp::request_parser<bhttp::empty_body>>();
  req.parser->header_limit(kMaxHead);
  req.parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // the body is the handler's
  req.parser->eager(false);
  common::http::ReadStatus st = co_await common::http::ReadHead(*req.tee, req.in, *req.parser);
  conn->SetReadDeadline(common::net::kNoDeadline);
  if (!st.ok()) co_return Handled{HandleResult::kPassThrough, Replaying(conn, req.Replay()), {}};
  req.head = HeadOf(*req.parser);

  std::string kind = ToLowerASCII(TrimSpace(HeaderOf(req.head, "x-sudoku-tunnel")));
  auto url = common::url::Parse(req.head.target);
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
  if (kind.empty()) co_return Handled{HandleResult::kPassThrough, Replaying(conn, req.Replay()), {}};
  if (mode_ == "legacy") co_return co_await Refuse(req, 404, "not found");
  const bool any = mode_ == "auto";
  if (kind == "ws" && (any || mode_ == "ws")) co_return co_await HandleWS(req);
  if ((kind == "stream" || kind == "poll") && (any || mode_ == kind)) co_return co_await HandleSplit(req, kind);
  co_return co_await Refuse(req, 404, "not found");
}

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
      if (pass_through_on_reject_ && !SessionHas(token)) co_return co_await Refuse(req, 404, "not found");
      co_return co_await Pull(req, mode, token);
    }
    co_return co_await Refuse(req, 400, "bad request");
  }
  if (method == "POST") {
    if (req.path == "/api/v1/upload" && !token.empty()) {
      if (pass_through_on_reject_ && !SessionHas(token)) co_return co_await Refuse(req, 404, "not found");
      if (close || fin) {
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
    if (mode == "stream") co_return co_await HandleDuplex(req);
    co_return co_await Refuse(req, 400, "bad request");
  }
  co_return co_await Refuse(req, 400, "bad request");
}

Task<Handled> TunnelServer::Authorize(Request& req, std::span<const uint8_t> early) {
  const std::string token = NewSessionToken();
  auto [tunnel_end, session_end] = NewHalfPipe(req.raw->GetExecutor());
  ConnPtr stream = tunnel_end;
  std::vector<uint8_t> early_answer;
  if (!early.empty() && early_ && early_->prepare) {
    auto prepared = co_await early_->prepare(std::vector<uint8_t>(early.begin(), early.end()));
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
      stream = std::make_shared<EarlyHandshakeConn>(*keyed ? *keyed : stream, prepared->user_hash);
    }
  }
  {
    std::lock_guard lock(mu_);
    sessions_[token] = Session{session_end, GetClock().Monotonic()};
  }
  // The reaper belongs to the session table, not to this request's connection: it runs on the
  // process's executors and keeps the server alive until its session is gone.
  common::runtime::Spawn([](std::shared_ptr<TunnelServer> self, std::string t) -> Task<void> {
    co_await self->ReapLater(std::move(t));
  }(shared_from_this(), token), "sudoku tunnel reaper");
  const std::string body = AuthorizeResponseBody(token, early_answer);
  co_await WriteText(*req.raw,
                     fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: "
                                 "no-store\r\nPragma: no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 body.size(), body));
  req.raw->Close();
  co_return Handled{HandleResult::kStartTunnel, stream, {}};
}

Task<Handled> TunnelServer::HandleDuplex(Request& req) {
  IoResult w = co_await req.raw->Write(std::as_bytes(std::span(kChunkedHead.data(), kChunkedHead.size())));
  if (w.err) {
    req.raw->Close();
    co_return Handled{HandleResult::kDone, nullptr, w.err};
  }
  auto framing = DuplexBodyConn::Framing::kToEnd;
  uint64_t length = 0;
  if (ToLowerASCII(HeaderOf(req.head, "transfer-encoding")).find("chunked") != std::string::npos) {
    framing = DuplexBodyConn::Framing::kChunked;
  } else if (const std::string cl = HeaderOf(req.head, "content-length"); !cl.empty()) {
    std::string_view v = TrimSpace(cl);
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
      req.raw->Close();
      co_return Handled{HandleResult::kDone, nullptr, Error::New("invalid content-length")};
    }
    framing = DuplexBodyConn::Framing::kLength;
    length = static_cast<uint64_t>(n);
  }
  auto body = common::net::BufferedConn::New(req.Rest());
  co_return Handled{HandleResult::kStartTunnel, std::make_shared<DuplexBodyConn>(req.raw, body, framing, length), {}};
}

Task<Handled> TunnelServer::Push(Request& req, std::string_view mode, const std::string& token) {
  auto finish = [&](unsigned code, std::string_view text) -> Task<Handled> {
    co_await WriteText(*req.raw, SimpleResponse(code, text));
    req.raw->Close();
    co_return Handled{};
  };
  ConnPtr end = SessionGet(token);
  if (!end) co_return co_await finish(403, "forbidden");
  bhttp::request_parser<bhttp::string_body> body(std::move(*req.parser));
  body.body_limit(kMaxStreamPush);
  common::http::ReadStatus st = co_await common::http::ReadBody(*req.raw, req.in, body, 0);
  if (st.parse == bhttp::error::body_limit && mode == "stream") co_return co_await finish(413, "too large");
  if (!st.ok()) co_return co_await finish(400, "bad request");
  const std::string& data = body.get().body();

  auto deliver = [&](std::string_view piece) -> Task<bool> {
    end->SetWriteDeadline(common::net::DeadlineAfter(kPushWriteTimeout));
    IoResult w = co_await end->Write(std::as_bytes(std::span(piece.data(), piece.size())));
    end->SetWriteDeadline(common::net::kNoDeadline);
    if (w.err) SessionClose(token);
    co_return !w.err;
  };
  if (mode == "stream") {
    if (!data.empty() && !co_await deliver(data)) co_return co_await finish(410, "gone");
    co_return co_await finish(200, "");
  }
  for (std::string_view rest = data; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto piece = common::convert::Base64Decode(line, Base64Alphabet::kStd);
    if (!piece) co_return co_await finish(400, "bad request");
    if (!piece->empty() && !co_await deliver(*piece)) co_return co_await finish(410, "gone");
  }
  co_return co_await finish(200, "");
}

Task<Handled> TunnelServer::Pull(Request& req, std::string_view mode, const std::string& token) {
  ConnPtr end = SessionGet(token);
  if (!end) {
    co_await WriteText(*req.raw, SimpleResponse(403, "forbidden"));
    req.raw->Close();
    co_return Handled{};
  }
  IoResult w = co_await req.raw->Write(std::as_bytes(std::span(kChunkedHead.data(), kChunkedHead.size())));
  if (w.err) {
    req.raw->Close();
    co_return Handled{HandleResult::kDone, nullptr, w.err};
  }
  std::vector<std::byte> buf(kPullPiece);
  Error err;
  bool renew = false;
  const Duration started = GetClock().Monotonic();
  for (;;) {
    // A client gives up on a pull response that runs for two minutes, and what it had not read
    // then is lost: a busy response ends well before, between two pieces, and the next pull goes
    // on from there.
    if (GetClock().Monotonic() - started >= kPullSpan) {
      renew = true;
      break;
    }
    end->SetReadDeadline(common::net::DeadlineAfter(pull_read_timeout_));
    IoResult r = co_await end->Read(buf);
    if (r.n > 0) {
      std::string_view got(reinterpret_cast<const char*>(buf.data()), r.n);
      Error we = mode == "stream"
                     ? co_await WriteChunk(*req.raw, got)
                     : co_await WriteChunk(*req.raw, common::convert::Base64Encode(got, Base64Alphabet::kStd) + "\n");
      if (we) {
        err = we;
        break;
      }
    }
    if (r.err) {
      err = r.err;
      if (r.err.IsTimeout() && mode == "poll") co_await WriteChunk(*req.raw, "\n");
      break;
    }
  }
  // The session outlives an idle pull, its end of stream and a peer that went away; anything
  // else means the session itself broke.
  if (!renew && !(err.IsTimeout() || err.IsEOF() || err.Is(common::net::ErrClosedPipe()) || err.IsClosed())) {
    SessionClose(token);
  }
  co_await WriteText(*req.raw, "0\r\n\r\n");
  req.raw->Close();
  co_return Handled{};
}

Task<Handled> TunnelServer::HandleWS(Request& req) {
  auto path = StripPathRoot(path_root_, req.url.path);
  if (!common::url::Parse(req.head.target)) co_return co_await Refuse(req, 400, "bad request");
  if (!path || *path != "/ws") co_return co_await Refuse(req, 404, "not found");
  if (ToUpperASCII(TrimSpace(req.head.method)) != "GET") co_return co_await Refuse(req, 400, "bad request");
  const std::string connection = HeaderOf(req.head, "connection");
  const bool upgrade = EqualFoldASCII(TrimSpace(HeaderOf(req.head, "upgrade")), "websocket") && [&] {
    for (std::string_view item : Split(connection, ',')) {
      if (EqualFoldASCII(TrimSpace(item), "upgrade")) return true;
    }
    return false;
  }();
  if (!upgrade) co_return co_await Refuse(req, 400, "bad request");
  if (auth_ && !auth_->VerifyValue(req.Token(), "ws", req.head.method, *path, NowUnix())) {
    co_return co_await Refuse(req, 404, "not found");
  }
  auto early = ParseEarlyDataQuery(req.url);
  if (!early) co_return co_await Refuse(req, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  if (!early->empty() && early_ && early_->prepare) {
    auto p = co_await early_->prepare(std::move(*early));
    if (!p) co_return co_await Refuse(req, 404, "not found");
    prepared = std::move(*p);
  }
  common::http::Fields answer;
  if (prepared && !prepared->response_payload.empty()) {
    answer.Add("X-Sudoku-Early", Base64URL(prepared->response_payload));
  }

  common::http::Request request;
  request.method = "GET";
  request.target = req.head.target;
  for (const auto& f : req.parser->get()) request.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto host = request.headers.Get("Host")) request.authority = std::string(*host);
  auto stream = co_await ws::StreamUpgradedWebsocketConn(request, req.raw, req.in.Take(), ws::kDefaultMaxFramePayload,
                                                        answer);
  if (!stream) {
    req.raw->Close();
    co_return Handled{HandleResult::kDone, nullptr, stream.error()};
  }
  if (prepared && prepared->wrap_conn) {
    auto keyed = prepared->wrap_conn(*stream);
    if (!keyed) {
      (*stream)->Close();
      co_return Handled{};
    }
    co_return Handled{HandleResult::kStartTunnel,
                      std::make_shared<EarlyHandshakeConn>(*keyed ? *keyed : *stream, prepared->user_hash), {}};
  }
  co_return Handled{HandleResult::kStartTunnel, *stream, {}};
}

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
        wait = std::max<Duration>(session_ttl_ - idle, std::chrono::milliseconds(50));
      }
    }
    if (expired) {
      expired->Close();
      co_return;
    }
  }
}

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
