#include "component/http/server.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/h1.hpp"
#include "component/http/h2_session.hpp"
#include "component/http/server_stream.hpp"

namespace ferrox::component::http {
namespace {

namespace bhttp = boost::beast::http;

// After refusing a body we did not read, the rest of it is read and dropped for a while, so that
// closing does not reset the connection before the client has read the refusal.
constexpr size_t kDrainLimit = 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

Task<void> CloseAfterDrain(common::net::Conn& conn) {
  conn.CloseWrite();
  conn.SetReadDeadline(common::net::DeadlineAfter(kDrainTime));
  std::array<std::byte, 4096> sink;
  size_t drained = 0;
  while (drained < kDrainLimit) {
    auto r = co_await conn.Read(sink);
    drained += r.n;
    if (r.err) break;
  }
}

// Reads bytes until they either hold the whole HTTP/2 preface or stop matching it.
Task<Result<bool>> SniffPreface(common::net::Conn& conn, InputBuffer& in) {
  for (;;) {
    std::string_view seen = in.Data();
    if (seen.size() >= detail::kH2Preface.size()) co_return seen.starts_with(detail::kH2Preface);
    if (!detail::kH2Preface.starts_with(seen)) co_return false;
    if (Error err = co_await in.Fill(conn)) co_return err;
  }
}

bool LeavesHttp(const bhttp::request_header<>& head) {
  return head.method() == bhttp::verb::connect || (!head.target().starts_with('/') && head.target() != "*") ||
         head.count(bhttp::field::upgrade) > 0;
}

// The HTTP2-Settings payload of a request that asks to upgrade to h2c (RFC 7540 3.2): HTTP/1.1, an
// Upgrade field listing "h2c" and exactly one HTTP2-Settings field in base64url. Nullopt for any
// other request, which is served as it is.
std::optional<std::string> H2cSettings(const bhttp::request_header<>& head) {
  if (head.version() != 11 || head.count("HTTP2-Settings") != 1) return std::nullopt;
  bool h2c = false;
  auto [first, last] = head.equal_range(bhttp::field::upgrade);
  for (auto it = first; it != last; ++it) {
    for (std::string_view token : Split(it->value(), ',')) h2c = h2c || EqualFoldASCII(TrimSpace(token), "h2c");
  }
  if (!h2c) return std::nullopt;
  std::string_view text = TrimSpace(head["HTTP2-Settings"]);
  while (text.ends_with('=')) text.remove_suffix(1);
  auto settings = common::convert::Base64Decode(text, common::convert::Base64Alphabet::kRawURL);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

Request FromHead(const bhttp::request_header<>& head, const common::net::Conn& conn, bool tls) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version();
  if (auto it = head.find(bhttp::field::host); it != head.end()) request.authority = std::string(it->value());
  CopyFields(head, request.headers);
  request.remote_addr = conn.RemoteAddr();
  request.local_addr = conn.LocalAddr();
  request.tls = tls;
  return request;
}

Task<bool> WriteResponse(common::net::Conn& conn, Response response, const Request& request, bool keep_alive,
                         Duration timeout) {
  bhttp::response<bhttp::string_body> msg(static_cast<bhttp::status>(response.status),
                                          request.version == kHttp10 ? 10 : 11);
  CopyFields(response.headers, msg);
  msg.keep_alive(keep_alive);
  if (request.method == "HEAD") {
    msg.content_length(response.body.size());
  } else {
    msg.body() = std::move(response.body);
    msg.prepare_payload();
  }
  std::string wire = Serialize(msg);
  conn.SetWriteDeadline(common::net::DeadlineAfter(timeout));
  auto r = co_await conn.Write(wire);
  co_return !r.err;
}

// Answers a request the layer refuses, and ends the connection.
Task<void> Refuse(common::net::Conn& conn, unsigned status, std::string text, Duration timeout, bool drain) {
  Request plain;
  co_await WriteResponse(conn, TextResponse(status, std::move(text)), plain, false, timeout);
  if (drain) co_await CloseAfterDrain(conn);
}

// Streaming and hijacking for one HTTP/1.1 request, offered to its handler.
class H1Control final : public ResponseControl {
 public:
  H1Control(common::net::ConnPtr conn, InputBuffer& in, int version, Duration write_timeout)
      : conn_(std::move(conn)), in_(in), version_(version), write_timeout_(write_timeout) {}

  Task<Error> StartStream(const Response& head) override {
    if (hijacked_ || streaming_) co_return Error::New("http: response already started");
    streaming_ = true;
    co_return co_await Send(streamed::StreamHeadText(head, version_));
  }

  Task<Error> WriteStream(std::string_view data) override {
    if (!streaming_) co_return Error::New("http: stream not started");
    if (data.empty()) co_return Error{};
    if (version_ == kHttp10) co_return co_await Send(data);
    co_return co_await Send(ChunkText(data));
  }

  Result<HijackedConn> Hijack() override {
    if (hijacked_ || streaming_) return Error::New("http: response already started");
    hijacked_ = true;
    conn_->SetDeadline(common::net::kNoDeadline);
    return HijackedConn{conn_, in_.Take()};
  }

  // After the handler: ends a stream (the connection closes next).
  Task<void> Finish() {
    if (streaming_ && !failed_ && version_ != kHttp10) co_await Send(kLastChunk);
  }

  bool hijacked() const { return hijacked_; }
  bool streaming() const { return streaming_; }

 private:
  Task<Error> Send(std::string_view wire) {
    if (failed_) co_return Error::New("http: stream failed");
    conn_->SetWriteDeadline(common::net::DeadlineAfter(write_timeout_));
    auto r = co_await conn_->Write(wire);
    if (r.err) failed_ = true;
    co_return r.err;
  }

  common::net::ConnPtr conn_;
  InputBuffer& in_;
  int version_;
  Duration write_timeout_;
  bool streaming_ = false;
  bool hijacked_ = false;
  bool failed_ = false;
};

struct H1Context {
  const Handler& handler;
  const ServerOptions& options;
  bool tls;
  std::function<void(bool idle)> set_idle;
};

// Switches a connection whose request asked for h2c to HTTP/2 and serves it until it ends; a
// request whose settings HTTP/2 cannot take is refused.
Task<void> ServeUpgraded(common::net::ConnPtr conn, InputBuffer in, std::string_view settings, Request request,
                         const H1Context& cx) {
  auto ex = co_await asio::this_coro::executor;
  auto session = detail::H2Session::Upgraded(conn, ex, settings, std::move(request), cx.handler, cx.options);
  if (!session) {
    co_await Refuse(*conn, 400, "bad request\n", cx.options.write_timeout, false);
    co_return;
  }
  conn->SetWriteDeadline(common::net::DeadlineAfter(cx.options.write_timeout));
  const std::string upgraded = TunnelReply(kHttp11, 101, {{"Connection", "Upgrade"}, {"Upgrade", "h2c"}});
  auto r = co_await conn->Write(upgraded);
  if (r.err) co_return;
  co_await session->Run(std::string(in.Data()));
}

// Serves HTTP/1.1 requests in order. Returns true when the connection was handed over.
Task<bool> ServeHttp1(common::net::ConnPtr conn, InputBuffer in, H1Context cx) {
  const ServerOptions& opt = cx.options;
  bool first = true;
  for (;;) {
    // Between requests a connection may idle; once a request has begun, its head must come whole
    // within the header timeout, however slowly its bytes trickle in.
    if (in.Size() == 0) {
      conn->SetReadDeadline(common::net::DeadlineAfter(first ? opt.header_timeout : opt.idle_timeout));
      cx.set_idle(true);
      if (Error err = co_await in.Fill(*conn)) co_return false;
    }
    cx.set_idle(false);
    first = false;
    conn->SetReadDeadline(common::net::DeadlineAfter(opt.header_timeout));
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);  // counted on the wire, below
    auto head = co_await ReadHead(*conn, in, parser);
    if (head.parse == bhttp::error::header_limit) {
      co_await Refuse(*conn, 431, "request header fields too large\n", opt.write_timeout, false);
      co_return false;
    }
    if (head.parse) {
      co_await Refuse(*conn, 400, "bad request\n", opt.write_timeout, false);
      co_return false;
    }
    if (head.io) co_return false;

    Request request = FromHead(parser.get(), *conn, cx.tls);
    std::optional<std::string> h2c;
    if (opt.h2c_upgrade && opt.http2 && !cx.tls) h2c = H2cSettings(parser.get());
    if (opt.takeover && !h2c && LeavesHttp(parser.get())) {
      conn->SetDeadline(common::net::kNoDeadline);
      // A named object, not a temporary: g++ 12 mishandles prvalue arguments of coroutines.
      Takeover takeover{std::move(request), conn, in.Take()};
      co_await opt.takeover(std::move(takeover));
      co_return true;
    }

    if (!h2c && opt.stream_handler && opt.stream_route_http1 && opt.stream_route_http1(request)) {
      co_await streamed::ServeStream1(conn, std::move(in), parser, std::move(request), opt);
      co_return false;
    }

    bool body_read = true;
    auto length = parser.content_length();
    if (length && *length > opt.max_body_bytes) {
      body_read = false;
    } else if (!parser.is_done()) {
      if (parser.get()[bhttp::field::expect] == "100-continue") {
        conn->SetWriteDeadline(common::net::DeadlineAfter(opt.write_timeout));
        co_await conn->Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
      }
      conn->SetReadDeadline(common::net::DeadlineAfter(opt.body_timeout));
      auto body = co_await ReadBody(*conn, in, parser, opt.max_body_bytes);
      if (body.parse == bhttp::error::body_limit) {
        body_read = false;
      } else if (body.parse) {
        co_await Refuse(*conn, 400, "bad request\n", opt.write_timeout, false);
        co_return false;
      } else if (body.io) {
        co_return false;
      }
    }
    if (body_read) {
      request.body = std::move(parser.get().body());
    } else {
      request.body_error = Error::New(bhttp::make_error_code(bhttp::error::body_limit).message());
      if (!opt.deliver_body_errors) {
        co_await Refuse(*conn, 413, "request body too large\n", opt.write_timeout, true);
        co_return false;
      }
    }

    if (h2c && body_read) {
      co_await ServeUpgraded(conn, std::move(in), *h2c, std::move(request), cx);
      co_return false;
    }

    bool keep_alive = body_read && parser.get().keep_alive();
    std::string method = request.method;
    int version = request.version;
    auto control = std::make_shared<H1Control>(conn, in, version, opt.write_timeout);
    request.control = control;
    Response response = co_await cx.handler(std::move(request));
    if (control->hijacked()) co_return true;
    if (control->streaming()) {
      co_await control->Finish();
      co_return false;
    }
    Request echo;
    echo.method = std::move(method);
    echo.version = version;
    if (!co_await WriteResponse(*conn, std::move(response), echo, keep_alive, opt.write_timeout)) co_return false;
    if (!keep_alive) {
      if (!body_read) co_await CloseAfterDrain(*conn);
      co_return false;
    }
  }
}

}  // namespace

std::shared_ptr<Server> Server::New(Handler handler, ServerOptions options) {
  return std::make_shared<Server>(Private{}, std::move(handler), std::move(options));
}

Server::Server(Private, Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      tls_(options_.tls ? detail::ServerTlsConfig(options_.tls, options_.http2) : nullptr) {}

Server::~Server() = default;

bool Server::Track(const common::net::ConnPtr& conn) {
  common::net::ConnPtr evicted;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (conns_.size() >= options_.max_connections) {
      auto oldest = conns_.end();
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->second != 0 && (oldest == conns_.end() || it->second < oldest->second)) oldest = it;
      }
      if (oldest == conns_.end()) return false;
      evicted = oldest->first;
      conns_.erase(oldest);
    }
    conns_.emplace(conn, ++idle_seq_);
  }
  // Its task sees the close, ends and forgets it.
  if (evicted) evicted->Close();
  return true;
}

void Server::Untrack(const common::net::ConnPtr& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

void Server::SetIdle(const common::net::ConnPtr& conn, bool idle) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn);
  if (it != conns_.end()) it->second = idle ? ++idle_seq_ : 0;
}

void Server::Close() {
  std::vector<common::net::ListenerPtr> listeners;
  std::unordered_map<common::net::ConnPtr, uint64_t> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    listeners.swap(listeners_);
    conns.swap(conns_);
  }
  for (auto& l : listeners) l->Close();
  for (auto& [c, idle] : conns) c->Close();
}

Task<void> Server::AcceptLoop(ServerPtr self, common::net::ListenerPtr listener) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      listener->Close();
      co_return;
    }
    listeners_.push_back(listener);
  }
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) {
      {
        std::lock_guard lock(mu_);
        if (closed_ || accepted.error().IsClosed()) co_return;
      }
      // Out of descriptors, most likely: let running connections end before accepting again.
      co_await SleepFor(std::chrono::milliseconds(100));
      continue;
    }
    common::net::ConnPtr conn = std::move(accepted).value();
    Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
    // Posted, not spawned from here: a task spawned onto the context this loop runs on starts at
    // once on this thread and runs up to its first wait (its first request, most often), and the
    // connections queued behind it would wait for that. On a context that several threads run (the
    // helper's), a crowd's connections were then taken in one request at a time.
    asio::post(session_ex, [self, conn = std::move(conn), session_ex]() mutable {
      common::runtime::Spawn(
          session_ex,
          [](ServerPtr self, common::net::ConnPtr conn) -> Task<void> { co_await self->ServeConn(std::move(conn)); }(
                                                            std::move(self), std::move(conn)),
          "http server connection");
    });
  }
}

Task<void> Server::ServeOne(ServerPtr /*self*/, common::net::ConnPtr conn, bool h2_by_alpn) {
  if (!Track(conn)) {
    conn->Close();
    co_return;
  }
  struct Untracker {
    Server* server;
    common::net::ConnPtr conn;
    bool keep_open = false;
    ~Untracker() {
      server->Untrack(conn);
      if (!keep_open) conn->Close();
    }
  } untrack{this, conn};

  common::net::ConnPtr stream = conn;
  bool h2 = false;
  InputBuffer in;
  bool alpn_h2 = h2_by_alpn;
  if (tls_) {
    conn->SetDeadline(common::net::DeadlineAfter(options_.header_timeout));
    auto secured = co_await detail::TlsServer(conn, tls_);
    if (!secured) co_return;
    stream = secured.value().conn;
    h2 = secured.value().alpn == detail::kAlpnH2;
    alpn_h2 = h2;
    conn->SetDeadline(common::net::kNoDeadline);
    untrack.conn = stream;  // closing the TLS layer closes the connection below it
    Untrack(conn);
    if (!Track(stream)) co_return;
    if (!h2 && options_.http2 && secured.value().alpn.empty()) {
      // No protocol agreed: a client that knows it may speak HTTP/2 from its first byte.
      stream->SetReadDeadline(common::net::DeadlineAfter(options_.header_timeout));
      auto sniffed = co_await SniffPreface(*stream, in);
      if (!sniffed) co_return;
      h2 = sniffed.value();
    }
  } else if (options_.http2) {
    conn->SetReadDeadline(common::net::DeadlineAfter(options_.header_timeout));
    auto sniffed = co_await SniffPreface(*conn, in);
    if (!sniffed) co_return;
    h2 = sniffed.value();
  }
  if (h2) {
    // A session is never taken for idle: its streams come and go on their own.
    SetIdle(stream, false);
    std::string already(in.Data());
    const Duration idle_close = alpn_h2 ? Duration::zero() : options_.h2c_idle_timeout;
    co_await detail::H2Session::Serve(stream, std::move(already), handler_, options_, tls_ != nullptr, idle_close);
    co_return;
  }
  H1Context cx{handler_, options_, tls_ != nullptr, [this, stream](bool idle) { SetIdle(stream, idle); }};
  untrack.keep_open = co_await ServeHttp1(stream, std::move(in), std::move(cx));
}

}  // namespace ferrox::component::http
