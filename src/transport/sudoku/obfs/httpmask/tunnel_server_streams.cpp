// The server's stream modes: one POST as a full-duplex stream, the push and pull requests of the
// split modes, and the WebSocket mode.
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
using detail::HeaderOf;
using detail::NowUnix;
using detail::Replaying;
using detail::SimpleResponse;
using detail::WriteText;
namespace http = component::http;

namespace {

// 1 MiB, the largest body Push reads in either mode; the client's poll batches stop at the same
// size.
constexpr size_t kMaxStreamPush = 1 << 20;
constexpr auto kPushWriteTimeout = std::chrono::seconds(30);
// One read makes one chunk of the response. In poll mode a full piece of 32768 bytes becomes a
// base64 line of 43692 characters, which stays under the 65536 the client accepts for a line.
constexpr size_t kPullPiece = 32768;
constexpr auto kPullSpan = std::chrono::seconds(30);

// The head of a response whose body streams out as chunks until the tunnel ends; buffering
// proxies are asked to pass each chunk on at once.
const std::string& ChunkedHead() {
  // Built on the first call and shared by all later ones; the result never depends on the request.
  static const std::string head = [] {
    const http::Fields fields{{"Content-Type", "application/octet-stream"},
                              {"Transfer-Encoding", "chunked"},
                              {"Cache-Control", "no-store"},
                              {"Pragma", "no-cache"},
                              {"Connection", "keep-alive"},
                              {"X-Accel-Buffering", "no"}};
    return http::HeadText(http::StatusLine(http::kHttp11, 200), fields);
  }();
  return head;
}

// Callers must not pass empty data: in chunked coding a chunk of size zero ends the body. Write
// returns early on empty input for this reason, and Pull writes only what it has read, or a
// newline.
Task<Error> WriteChunk(common::net::Conn& c, std::string_view data) {
  const std::string chunk = http::ChunkText(data);
  co_return (co_await c.Write(chunk)).err;
}

// The stream of a one-request full-duplex tunnel: reads take the request body (chunked, of a
// given length, or up to the end of the connection), each write goes out at once as one chunk of
// the response, and closing ends the response and the connection.
class DuplexBodyConn final : public common::net::WrapperConn {
 public:
  enum class Framing { kChunked, kLength, kToEnd };
  // `raw` takes the writes and `body` the reads, both over the same connection. `length` matters
  // only for kLength.
  DuplexBodyConn(ConnPtr raw, std::shared_ptr<common::net::BufferedConn> body, Framing framing, uint64_t length)
      : WrapperConn(std::move(raw)), body_(std::move(body)), framing_(framing), left_(length) {}

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return IoResult{};
    switch (framing_) {
      case Framing::kToEnd:
        co_return co_await body_->Read(buf);
      case Framing::kLength: {
        if (left_ == 0) co_return IoResult{0, Error::EOF_()};
        // The read is cut to what the body still holds, since bytes after it are not part of the
        // stream: with 10 left and a buffer of 4096, at most 10 are asked for.
        IoResult r = co_await body_->Read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left_))));
        left_ -= r.n;
        // The connection ended inside the announced length, for example after 60 of 100 bytes. A
        // plain end of stream here would make a cut upload look complete.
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
    // The lock covers the whole chunk, so two writers cannot mix their framing, and Close can tell
    // whether a chunk is still going out.
    auto guard = co_await write_mu_.ScopedLock();
    if (Error e = co_await WriteChunk(*inner_, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
      co_return IoResult{0, e};
    }
    co_return IoResult{data.size(), {}};
  }

  Error Close() override {
    // Only the first call acts; a later one returns success at once.
    if (closed_.exchange(true)) return {};
    // The last chunk goes out unless a write is under way; the connection ends either way.
    if (!write_mu_.TryLock()) return inner_->Close();
    // Close cannot wait, so a spawned task sends the last chunk. The task owns a reference to this
    // object, and it gets it as a parameter rather than a capture: parameters move into the
    // coroutine's frame, while captures would die with the temporary lambda.
    auto self = std::static_pointer_cast<DuplexBodyConn>(shared_from_this());
    common::runtime::Spawn(inner_->GetExecutor(), [](std::shared_ptr<DuplexBodyConn> self) -> Task<void> {
      // A peer that has stopped reading can hold the closing task, and with it the connection, for
      // five seconds at most.
      self->inner_->SetWriteDeadline(common::net::DeadlineAfter(std::chrono::seconds(5)));
      co_await WriteText(*self->inner_, http::kLastChunk);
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
      // Within chunk framing an end of the connection is never a proper end; only the zero-size
      // chunk is.
      if (!b) co_return b.error().IsEOF() ? Error::UnexpectedEOF() : b.error();
      const char c = static_cast<char>(*b);
      if (c == '\n') break;
      // Bounds the memory a line without an end can take. The limit applies to size lines, to the
      // line end after a chunk and to trailers alike.
      if (line.size() >= 4096) co_return Error::New("chunk line too long");
      line.push_back(c);
    }
    // A line that ends in a bare LF is accepted as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
  }

  Task<IoResult> ReadChunked(std::span<std::byte> buf) {
    // No data is due, so the framing up to the next chunk is read first. For
    // "5;x=1\r\nhello\r\n0\r\n\r\n" the first call reads the size line and sets chunk_left_ to 5,
    // then returns up to "hello". The call after that takes the line end behind the data, reads
    // the size 0 and the empty trailer line, sets done_ and reports the end.
    while (chunk_left_ == 0) {
      if (done_) co_return IoResult{0, Error::EOF_()};
      // The line end behind a chunk is left for the next call, so data already here is returned
      // without waiting for the two bytes after it.
      if (need_crlf_) {
        auto crlf = co_await ReadLine();
        if (!crlf || !crlf->empty()) co_return IoResult{0, crlf ? Error::New("malformed chunk end") : crlf.error()};
        need_crlf_ = false;
      }
      auto line = co_await ReadLine();
      if (!line) co_return IoResult{0, line.error()};
      // Chunk extensions are dropped: "1a;name=v" leaves "1a", which is 26. Without a semicolon,
      // find gives npos and the whole line stays.
      std::string_view size = TrimSpace(std::string_view(*line).substr(0, line->find(';')));
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      // from_chars stops at the first character it cannot use, so the check of `end` is what
      // rejects "1g". A size beyond 64 bits is reported through `ec`.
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
    // Never reads past the current chunk, because the bytes behind it are framing and must go
    // through ReadLine.
    IoResult r = co_await body_->Read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), chunk_left_))));
    chunk_left_ -= r.n;
    // Data goes to the caller without the error that came along with it; the next call turns to
    // body_ again.
    if (r.err && r.n > 0) r.err = {};
    if (r.err && r.err.IsEOF()) r.err = Error::UnexpectedEOF();
    co_return r;
  }

  // Lines and chunk data must come from this one buffered reader: what it has read ahead is no
  // longer on the connection.
  std::shared_ptr<common::net::BufferedConn> body_;
  const Framing framing_;
  // Body bytes still to come, for kLength only.
  uint64_t left_ = 0;
  // Data bytes left in the current chunk; at zero the next thing on the wire is framing.
  uint64_t chunk_left_ = 0;
  bool need_crlf_ = false;
  bool done_ = false;
  // Held for the length of one chunk, or by the closing task while it sends the last one.
  common::runtime::AsyncMutex write_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Task<Handled> TunnelServer::HandleDuplex(Request& req) {
  // The response head goes out before any of the body is read, so both directions can run at once.
  // From here on no other status can be sent, and a bad length below can only end the connection.
  IoResult w = co_await req.raw->Write(ChunkedHead());
  if (w.err) {
    req.raw->Close();
    co_return Handled{HandleResult::kDone, nullptr, w.err};
  }
  auto framing = DuplexBodyConn::Framing::kToEnd;
  uint64_t length = 0;
  // Chunked coding wins over a content-length when both are present, and with neither the body
  // runs to the end of the connection.
  if (ToLowerASCII(HeaderOf(req.head, "transfer-encoding")).find("chunked") != std::string::npos) {
    framing = DuplexBodyConn::Framing::kChunked;
  } else if (const std::string cl = HeaderOf(req.head, "content-length"); !cl.empty()) {
    std::string_view v = TrimSpace(cl);
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number is parsed as signed, so "-5" parses and has to be refused by the test on n; "12a"
    // fails because parsing stops before the end.
    if (ec != std::errc() || end != v.data() + v.size() || n < 0) {
      req.raw->Close();
      co_return Handled{HandleResult::kDone, nullptr, Error::New("invalid content-length")};
    }
    framing = DuplexBodyConn::Framing::kLength;
    length = static_cast<uint64_t>(n);
  }
  // The head parse may have read the start of the body already. Rest() puts those bytes first; a
  // reader on req.raw alone would miss them.
  auto body = common::net::BufferedConn::New(req.Rest());
  co_return Handled{HandleResult::kStartTunnel, std::make_shared<DuplexBodyConn>(req.raw, body, framing, length), {}};
}

Task<Handled> TunnelServer::Push(Request& req, std::string_view mode, const std::string& token) {
  // Every outcome of a push goes through here: one answer, then the connection closes. The lambda
  // refers to this frame, so it must be awaited before Push returns, as each use does.
  auto finish = [&](unsigned code, std::string_view text) -> Task<Handled> {
    co_await WriteText(*req.raw, SimpleResponse(code, text));
    req.raw->Close();
    co_return Handled{};
  };
  ConnPtr end = SessionGet(token);
  if (!end) co_return co_await finish(403, "forbidden");
  // Carries the parsed head over into a parser that stores the body. Beast allows this only while
  // no body has been parsed, and req.parser must not be used afterwards.
  bhttp::request_parser<bhttp::string_body> body(std::move(*req.parser));
  body.body_limit(kMaxStreamPush);
  component::http::ReadStatus st = co_await component::http::ReadBody(*req.raw, req.in, body, 0);
  // Tested ahead of the general failure, which would otherwise answer 400. In poll mode an
  // oversized body does get the 400.
  if (st.parse == bhttp::error::body_limit && mode == "stream") co_return co_await finish(413, "too large");
  if (!st.ok()) co_return co_await finish(400, "bad request");
  const std::string& data = body.get().body();

  // Writes one piece into the session's end, with a time limit for each piece. The limit is lifted
  // afterwards because the end outlives this request. A failed write closes the session, and the
  // caller answers 410.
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
  // Poll bodies hold one base64 text per line, each decoded on its own: "QUJD\n\nREVG" delivers
  // "ABC", skips the blank line, then delivers "DEF". The last line needs no newline. Lines ahead
  // of a malformed one have already been delivered when the 400 goes out.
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
  IoResult w = co_await req.raw->Write(ChunkedHead());
  if (w.err) {
    req.raw->Close();
    co_return Handled{HandleResult::kDone, nullptr, w.err};
  }
  std::vector<std::byte> buf(kPullPiece);
  Error err;
  bool renew = false;
  // Monotonic time, so a change of the wall clock neither shortens nor stretches the response.
  const Duration started = GetClock().Monotonic();
  for (;;) {
    // A client gives up on a pull response that runs for two minutes, and what it had not read
    // then is lost: a busy response ends well before, between two pieces, and the next pull goes
    // on from there.
    if (GetClock().Monotonic() - started >= kPullSpan) {
      renew = true;
      break;
    }
    // Set anew for each read, so it limits the silence between two pieces and not the response as
    // a whole.
    end->SetReadDeadline(common::net::DeadlineAfter(pull_read_timeout_));
    IoResult r = co_await end->Read(buf);
    // Data is passed on before the error is looked at, since one read can bring both.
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
      // An idle poll still gets a body: a blank line, which the client's decoder skips.
      if (r.err.IsTimeout() && mode == "poll") co_await WriteChunk(*req.raw, "\n");
      break;
    }
  }
  // The session outlives an idle pull, its end of stream and a peer that went away; anything
  // else means the session itself broke.
  if (!renew && !(err.IsTimeout() || err.IsEOF() || err.Is(common::net::ErrClosedPipe()) || err.IsClosed())) {
    SessionClose(token);
  }
  // Completes the chunked body, so the client can tell a finished pull from a cut one and keep its
  // session.
  co_await WriteText(*req.raw, http::kLastChunk);
  req.raw->Close();
  co_return Handled{};
}

Task<Handled> TunnelServer::HandleWS(Request& req) {
  auto path = StripPathRoot(path_root_, req.url.path);
  if (!common::url::Parse(req.head.target)) co_return co_await Refuse(req, 400, "bad request");
  if (!path || *path != "/ws") co_return co_await Refuse(req, 404, "not found");
  if (ToUpperASCII(TrimSpace(req.head.method)) != "GET") co_return co_await Refuse(req, 400, "bad request");
  const std::string connection = HeaderOf(req.head, "connection");
  // Connection is a list, so "keep-alive, Upgrade" counts too; both header tests ignore case.
  const bool upgrade = EqualFoldASCII(TrimSpace(HeaderOf(req.head, "upgrade")), "websocket") && [&] {
    for (std::string_view item : Split(connection, ',')) {
      if (EqualFoldASCII(TrimSpace(item), "upgrade")) return true;
    }
    return false;
  }();
  if (!upgrade) co_return co_await Refuse(req, 400, "bad request");
  // Without auth_ nothing is checked. The token is verified for the mode "ws", the method, the
  // path below the root and the current time, and a refusal gets the same 404 as an unknown path.
  if (auth_ && !auth_->VerifyValue(req.Token(), "ws", req.head.method, *path, NowUnix())) {
    co_return co_await Refuse(req, 404, "not found");
  }
  auto early = ParseEarlyDataQuery(req.url);
  if (!early) co_return co_await Refuse(req, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  if (!early->empty() && early_ && early_->prepare) {
    // The early handshake is worked out before the upgrade because its reply travels as a header
    // of the upgrade response; after that only frames can be sent.
    auto p = co_await early_->prepare(std::move(*early));
    if (!p) co_return co_await Refuse(req, 404, "not found");
    prepared = std::move(*p);
  }
  component::http::Fields answer;
  if (prepared && !prepared->response_payload.empty()) {
    answer.Add("X-Sudoku-Early", Base64URL(prepared->response_payload));
  }

  component::http::Request request;
  request.method = "GET";
  request.target = req.head.target;
  // The fields come from the parser and not from req.head, which keeps only the first of each name
  // and lower-cases the names.
  for (const auto& f : req.parser->get()) request.headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto host = request.headers.Get("Host")) request.authority = std::string(*host);
  // Bytes read beyond the head may already be the client's first frames, so they are handed over
  // with the connection.
  auto stream = co_await ws::StreamUpgradedWebsocketConn(request, req.raw, req.in.Take(), ws::kDefaultMaxFramePayload,
                                                        answer);
  if (!stream) {
    req.raw->Close();
    co_return Handled{HandleResult::kDone, nullptr, stream.error()};
  }
  // Wrapping has to wait until the upgraded stream exists. When it yields no connection of its
  // own, the plain stream is used, and either way the user hash goes along with the result.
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

}  // namespace ferrox::transport::sudoku::obfs::httpmask
