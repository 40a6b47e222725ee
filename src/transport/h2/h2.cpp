/*
 * Carries a byte stream inside HTTP in two ways. The HTTP/2 client starts a session over a
 * connection and opens a single PUT on it at the first read or write; from then on reads and
 * writes go to the bodies of that request, while the server side routes matching PUTs to a
 * handler. In the HTTP/1.1 pair each end puts one head in front of its first write and removes one
 * head before its first read, then passes bytes straight to the wrapped connection. There the two
 * directions keep separate flags, so either may start first, and bytes read past a head are put
 * back in front of the connection.
 */
#include "transport/h2/h2.hpp"

#include <atomic>

#include <boost/beast/http/empty_body.hpp>

#include "base/text.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/layer_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/utils/fastrand.hpp"
#include "component/http/h1.hpp"
#include "component/http/h2_session.hpp"

namespace ferrox::transport::h2 {
namespace {

namespace bhttp = boost::beast::http;

// The response head the obfuscating client skips is bounded.
constexpr size_t kMaxSkippedHead = 64 * 1024;

// `items` must not be empty, as the index is a remainder by its size: with 3 items a random 7
// picks index 1. Callers test for emptiness first. The reference points into the caller's vector.
template <typename T>
const T& PickOne(const std::vector<T>& items) {
  return items[common::utils::FastRand64() % items.size()];
}

// The stream of one request on an HTTP/2 session over the connection it owns.
class H2Conn final : public net::LayerConn {
 public:
  H2Conn(net::ConnPtr conn, http::detail::H2SessionPtr session, H2Config config)
      : LayerConn(std::move(conn)), session_(std::move(session)), config_(std::move(config)) {}
  ~H2Conn() override { Close(); }

  // reader_ is set only by a successful Open, so the error has to be tested before it is used. A
  // failed open is remembered, and each later read or write returns that same error.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (Error err = co_await Open()) co_return IoResult{0, err};
    co_return co_await reader_->Read(buf);
  }
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (Error err = co_await Open()) co_return IoResult{0, err};
    co_return co_await channel_->Write(data);
  }
  using Conn::Write;
  // Before the request is opened there is no channel to end, and the call just succeeds.
  Error CloseWrite() override { return channel_ ? channel_->CloseWrite() : Error{}; }
  Error Close() override {
    // The first call does the work; a later one, the destructor's included, returns at once. Open
    // also tests this flag, so a connection closed before its first use sends no request.
    if (closed_.exchange(true)) return {};
    if (channel_) channel_->CloseWrite();
    // The server hears of the end; the open stream may still finish within the grace.
    session_->Shutdown(std::chrono::seconds(1));
    return {};
  }

 private:
  // Sends the request once, for the first read or write; the other waits for it. Writes need not
  // wait for the answer (a front end may hold the request until body bytes come); reads do.
  Task<Error> Open() {
    // The acquire pairs with the release store at the end: a caller that sees true also sees
    // open_err_, channel_ and reader_ as they were written, without taking the lock.
    if (opened_.load(std::memory_order_acquire)) co_return open_err_;
    auto guard = co_await mu_.ScopedLock();
    // Tested again under the lock, since a caller that waited here while another one opened the
    // stream must not send a second request.
    if (opened_.load(std::memory_order_acquire)) co_return open_err_;
    // Run as an inner coroutine so that each early return lands in open_err_ and opened_ is still
    // set below. A failure is therefore final and not tried again.
    open_err_ = co_await [&]() -> Task<Error> {
      if (closed_.load()) co_return Error::Closed();
      http::Request head;
      head.method = "PUT";
      head.headers.Add("accept-encoding", "identity");
      head.headers.Add("user-agent", std::string(http::kDefaultUserAgent));
      // The scheme is "https" whatever the connection below is, and the host is picked here, once
      // for the connection.
      auto channel = co_await session_->OpenStream(std::move(head), "https", PickOne(config_.hosts), config_.path);
      if (!channel) co_return channel.error();
      channel_ = *channel;
      reader_ = http::detail::ReadAfterAnswer(channel_);
      co_return Error{};
    }();
    opened_.store(true, std::memory_order_release);
    co_return open_err_;
  }

  http::detail::H2SessionPtr session_;
  H2Config config_;
  // Held across the wait for the stream to open, which is why it is a mutex for coroutines.
  common::runtime::AsyncMutex mu_;
  std::atomic<bool> opened_{false};
  // Written once under mu_ before opened_ turns true, and only read after that.
  Error open_err_;
  std::shared_ptr<http::detail::H2Channel> channel_;
  net::ConnPtr reader_;
  std::atomic<bool> closed_{false};
};

class HTTPConn final : public net::WrapperConn {
 public:
  HTTPConn(net::ConnPtr inner, HTTPConfig config) : WrapperConn(std::move(inner)), config_(std::move(config)) {}

  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (written_) co_return co_await inner_->Write(data);
    std::string path = config_.path.empty() ? "/" : PickOne(config_.path);
    std::string host = config_.host;
    http::Fields fields;
    for (const auto& [name, values] : config_.headers) {
      if (values.empty()) continue;
      // Matched in any letter case and kept out of `fields`, because Host is written separately as
      // the first header. These values take precedence over config_.host.
      if (EqualFoldASCII(name, "Host")) {
        host = PickOne(values);
      } else {
        fields.Set(name, PickOne(values));
      }
    }
    // The host is given without a port. A colon in it marks an IPv6 literal, which needs brackets:
    // "example.com" becomes "example.com:80" and "::1" becomes "[::1]:80".
    std::string host_port = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":80";
    http::Fields ordered;
    ordered.Add("Host", host_port);
    for (const auto& field : fields) ordered.Add(field.first, field.second);
    if (!fields.Has("User-Agent")) ordered.Add("User-Agent", std::string(http::kDefaultUserAgent));
    // Counts the first write only. If that has 100 bytes the request declares 100, and later
    // writes follow on the connection without any framing.
    ordered.Add("Content-Length", std::to_string(data.size()));
    std::string request = http::HeadText(
        http::RequestLine(config_.method.empty() ? "GET" : config_.method, path, http::kHttp11), ordered);
    request.append(reinterpret_cast<const char*>(data.data()), data.size());
    auto r = co_await inner_->Write(request);
    if (r.err) co_return IoResult{0, r.err};
    // Set only once the write has succeeded. The count returned is that of the caller's bytes,
    // without the head.
    written_ = true;
    co_return IoResult{data.size(), {}};
  }
  using Conn::Write;

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (!head_skipped_) {
      std::string seen;
      size_t end = std::string::npos;
      while (end == std::string::npos) {
        // Tested before each read, so `seen` can pass the bound by one chunk at most: 65536 + 4096
        // = 69632 bytes.
        if (seen.size() > kMaxSkippedHead) co_return IoResult{0, Error::New("http: response head too large")};
        char chunk[4096];
        auto r = co_await inner_->Read(std::as_writable_bytes(std::span(chunk)));
        seen.append(chunk, r.n);
        // The status line, then header lines up to the empty line.
        size_t first = seen.find('\n');
        if (first != std::string::npos) {
          // Looks for a line feed followed by an empty line, ended by LF or CRLF. In "HTTP/1.1 200
          // OK\r\n\r\nabc" the first line feed is at 16, CRLF follows at 17 and 18, and `end`
          // becomes 19, the index of "a". All of `seen` is searched again after each read, so an
          // ending split between two chunks is still found.
          for (size_t at = first; (at = seen.find('\n', at)) != std::string::npos; ++at) {
            size_t next = at + 1;
            if (next < seen.size() && seen[next] == '\n') {
              end = next + 1;
              break;
            }
            if (next + 1 < seen.size() && seen[next] == '\r' && seen[next + 1] == '\n') {
              end = next + 2;
              break;
            }
          }
        }
        // An error counts only while the head is incomplete, as the last bytes may arrive together
        // with it. An EOF inside the head is turned into an unexpected one, so the caller does not
        // take it for a normal end of the stream.
        if (end == std::string::npos && r.err) co_return IoResult{0, r.err.IsEOF() ? Error::UnexpectedEOF() : r.err};
      }
      head_skipped_ = true;
      // What was read past the head already belongs to the stream. It is copied out of the local
      // buffer and put in front of the connection for the reads that follow.
      if (end < seen.size()) {
        auto* p = reinterpret_cast<const std::byte*>(seen.data() + end);
        inner_ = net::NewCachedConn(inner_, std::vector<std::byte>(p, p + (seen.size() - end)));
      }
    }
    co_return co_await inner_->Read(buf);
  }

 private:
  HTTPConfig config_;
  bool written_ = false;
  bool head_skipped_ = false;
};

class HTTPServerConn final : public net::WrapperConn {
 public:
  explicit HTTPServerConn(net::ConnPtr inner) : WrapperConn(std::move(inner)) {}

  // Only the head is parsed; the body type is empty because everything after the head, starting
  // with the client's first write, is handed up as plain stream bytes.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (!head_read_) {
      http::InputBuffer in;
      bhttp::request_parser<bhttp::empty_body> parser;
      parser.header_limit(kMaxSkippedHead);
      auto status = co_await http::ReadHead(*inner_, in, parser);
      if (status.io) co_return IoResult{0, status.io};
      if (status.parse) co_return IoResult{0, Error::Format("http: malformed request head: {}", status.parse.message())};
      head_read_ = true;
      auto rest = in.Take();
      if (!rest.empty()) inner_ = net::NewCachedConn(inner_, std::move(rest));
    }
    co_return co_await inner_->Read(buf);
  }

  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (answered_) co_return co_await inner_->Write(data);
    std::string out = "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n";
    size_t head = out.size();
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    auto r = co_await inner_->Write(out);
    // The caller must get a count of its own bytes. The head is 44 bytes long, so a failure after
    // 50 bytes reports 6, and one after 30 reports 0.
    if (r.err) co_return IoResult{r.n > head ? r.n - head : 0, r.err};
    answered_ = true;
    co_return IoResult{data.size(), {}};
  }
  using Conn::Write;

 private:
  bool head_read_ = false;
  bool answered_ = false;
};

}  // namespace

// `ctx` is tested only here and does not bound the later opening of the stream. The empty host
// list is refused because PickOne could not choose from it.
Task<Result<net::ConnPtr>> StreamH2Conn(context::ContextPtr ctx, net::ConnPtr conn, H2Config config) {
  if (config.hosts.empty()) co_return Error::New("h2: no host to ask for");
  if (ctx && ctx->Err()) co_return ctx->Err();
  auto session = http::detail::H2Session::Client(conn, {}, std::chrono::seconds(30));
  co_return net::ConnPtr(std::make_shared<H2Conn>(std::move(conn), std::move(session), std::move(config)));
}

void ServeH2(http::ServerOptions& options, std::string path, std::function<Task<void>(net::ConnPtr)> handle) {
  // The whole target is compared, so "/p?x=1" does not match the path "/p".
  options.stream_route = [path](const http::Request& r) { return r.method == "PUT" && r.target == path; };
  options.stream_handler = [handle](http::Request, std::shared_ptr<http::StreamResponder> responder) -> Task<void> {
    http::Response head;
    head.headers.Add("cache-control", "no-store");
    // The answer goes out before the handler runs, because the client's reads wait for it. If it
    // cannot be sent, the handler is not called.
    if (Error err = responder->Respond(head)) co_return;
    co_await handle(responder->Body());
  };
}

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig config) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(config));
}

net::ConnPtr StreamHTTPServerConn(net::ConnPtr conn) { return std::make_shared<HTTPServerConn>(std::move(conn)); }

}  // namespace ferrox::transport::h2
