#include "component/http/server_stream.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/h1.hpp"

namespace ferrox::component::http::streamed {

namespace bhttp = boost::beast::http;

namespace {

bool IsStreamFramingField(std::string_view name) {
  auto is = [&](std::string_view f) { return EqualFoldASCII(name, f); };
  return is("Content-Length") || is("Transfer-Encoding") || is("Connection");
}

// The body of an HTTP/1.1 request served as a stream (ServerOptions::stream_route_http1): reads take
// the request body as it comes, writes go out chunked. Once the request body has been read to its
// end, the connection is watched: its end or failure means the client went.
class H1StreamBody final : public common::net::Conn {
 public:
  // `head` has read the request head; its body is read here.
  H1StreamBody(common::net::ConnPtr conn, InputBuffer in, bhttp::request_parser<bhttp::string_body>& head, int version,
               Duration write_timeout, Executor ex)
      : conn_(std::move(conn)),
        in_(std::move(in)),
        parser_(std::move(head)),
        writer_(conn_, version != kHttp10, write_timeout),
        ex_(std::move(ex)) {
    if (parser_.is_done()) body_read_.Set();
  }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (closed_) co_return IoResult{0, Error::Closed()};
    auto r = co_await ReadBodySome(*conn_, in_, parser_, buf);
    if (r.err) body_read_.Set();
    co_return r;
  }
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (closed_) co_return IoResult{0, Error::Closed()};
    writing_ = true;
    auto r = co_await writer_.Write(data);
    writing_ = false;
    co_return r;
  }
  using Conn::Write;
  Error CloseWrite() override {
    common::runtime::Spawn(
        ex_,
        [](std::shared_ptr<H1StreamBody> self) -> Task<void> {
          co_await self->writer_.End();
        }(std::static_pointer_cast<H1StreamBody>(shared_from_this())),
        "http stream end");
    return {};
  }
  // Reads end at once; a write caught in the middle cuts the stream. The response ends (its last
  // chunk) when the handler returns.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    gone_.Set();
    conn_->SetReadDeadline(common::net::DeadlineAfter(Duration::zero()));
    if (writing_) {
      writer_.Fail();
      conn_->SetWriteDeadline(common::net::DeadlineAfter(Duration::zero()));
    }
    return {};
  }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(common::net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  BodyStreamWriter& Writer() { return writer_; }
  Task<void> Gone() { co_await gone_.Wait(); }
  // Watches the connection once the request body is in: bytes past it are dropped, its end sets
  // Gone.
  static Task<void> Watch(std::shared_ptr<H1StreamBody> self) {
    co_await self->body_read_.Wait();
    while (!self->closed_) {
      if (co_await self->in_.Fill(*self->conn_)) break;
      self->in_.Consume(self->in_.Size());
    }
    self->gone_.Set();
  }
  // Wakes the watcher, which has nothing more to watch once the handler returned.
  void Stop() {
    closed_ = true;
    body_read_.Set();
    gone_.Set();
    conn_->SetReadDeadline(common::net::DeadlineAfter(Duration::zero()));
  }

 private:
  common::net::ConnPtr conn_;
  InputBuffer in_;
  StreamParser<true> parser_;
  BodyStreamWriter writer_;
  Executor ex_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> writing_{false};
  common::runtime::Event body_read_;
  common::runtime::Event gone_;
};

class H1StreamResponder final : public StreamResponder {
 public:
  H1StreamResponder(std::shared_ptr<H1StreamBody> body, int version) : body_(std::move(body)), version_(version) {}
  Error Respond(const Response& head) override {
    if (responded_) return Error::New("http: response already started");
    responded_ = true;
    body_->Writer().SetHead(StreamHeadText(head, version_));
    return {};
  }
  void SetTrailers(Fields trailers) override { body_->Writer().SetTrailers(std::move(trailers)); }
  common::net::ConnPtr Body() override { return body_; }
  Task<void> Gone() override { return body_->Gone(); }
  Task<Error> Flush() override { return body_->Writer().Flush(); }
  // After the handler: a response never given is a 500; the body ends.
  Task<void> Finish() {
    if (!responded_) Respond(TextResponse(500, ""));
    co_await body_->Writer().End();
    body_->Stop();
  }

 private:
  std::shared_ptr<H1StreamBody> body_;
  const int version_;
  bool responded_ = false;
};

}  // namespace

std::string StreamHeadText(const Response& head, int version) {
  Fields fields;
  for (const auto& [name, value] : head.headers) {
    if (!IsStreamFramingField(name)) fields.Add(name, value);
  }
  if (version != kHttp10) fields.Add("Transfer-Encoding", "chunked");
  fields.Add("Connection", "close");
  return HeadText(StatusLine(version == kHttp10 ? kHttp10 : kHttp11, head.status), fields);
}

Task<void> ServeStream1(common::net::ConnPtr conn, InputBuffer in, bhttp::request_parser<bhttp::string_body>& parser,
                        Request request, const ServerOptions& opt) {
  conn->SetDeadline(common::net::kNoDeadline);
  if (!parser.is_done() && parser.get()[bhttp::field::expect] == "100-continue") {
    conn->SetWriteDeadline(common::net::DeadlineAfter(opt.write_timeout));
    if ((co_await conn->Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))).err) co_return;
  }
  Executor ex = co_await asio::this_coro::executor;
  const int version = request.version;
  auto body = std::make_shared<H1StreamBody>(conn, std::move(in), parser, version, opt.write_timeout, ex);
  auto responder = std::make_shared<H1StreamResponder>(body, version);
  common::runtime::Spawn(ex, H1StreamBody::Watch(body), "http stream watch");
  co_await opt.stream_handler(std::move(request), responder);
  co_await responder->Finish();
}

}  // namespace ferrox::component::http::streamed
