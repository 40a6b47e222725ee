#include "hub/route/h2_streams.hpp"

#include <array>

#include "base/clock_timer.hpp"
#include "common/net/wrapper_conn.hpp"

namespace ferrox::hub::route {
namespace {

// A client that stops reading (its stream window full, the connection alive) ends its stream after
// this long instead of holding the route's task forever.
constexpr auto kH2WriteTimeout = std::chrono::seconds(30);

constexpr std::array<std::string_view, 4> kStreamPaths{"/traffic", "/memory", "/logs", "/connections"};

// The stream's body with working write deadlines: the HTTP/2 channel has none of its own, so a
// write still pending when the deadline comes closes the stream (and so ends the write).
class DeadlineBody final : public common::net::WrapperConn {
 public:
  explicit DeadlineBody(common::net::ConnPtr inner) : WrapperConn(std::move(inner)) {}

  Task<IoResult> Write(std::span<const std::byte> data) override {
    ClockTimer timer(inner_->GetExecutor());
    if (deadline_.IsSet()) timer.Arm(deadline_.Instant(), [inner = inner_] { inner->Close(); });
    co_return co_await inner_->Write(data);
  }
  using Conn::Write;
  Error SetWriteDeadline(Deadline d) override {
    deadline_ = d;
    return {};
  }
  Error SetDeadline(Deadline d) override { return SetWriteDeadline(d); }

 private:
  Deadline deadline_;  // used by the route's one writing task
};

// The route's writer on an HTTP/2 stream: the head leaves with the first flush (or when the route
// returns), the body as it is flushed; a WebSocket request may take the stream over.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<http::StreamResponder> responder, bool websocket)
      : responder_(std::move(responder)), body_(std::make_shared<DeadlineBody>(responder_->Body())),
        websocket_(websocket) {}

  http::Fields& Header() override { return head_.headers; }
  void WriteHeader(unsigned status) override {
    if (status_ == 0) status_ = status;
  }
  unsigned Status() const override { return status_; }
  Error Write(std::string_view bytes) override {
    if (err_) return err_;
    if (status_ == 0) status_ = 200;
    pending_.append(bytes);
    return {};
  }
  Task<Error> Flush() override {
    if (err_) co_return err_;
    if (Error e = Start()) co_return e;
    if (pending_.empty()) co_return Error{};
    const std::string chunk = std::exchange(pending_, {});
    body_->SetWriteDeadline(common::net::DeadlineAfter(kH2WriteTimeout));
    if (Error e = (co_await body_->Write(chunk)).err) err_ = e;
    co_return err_;
  }
  // Only for an extended CONNECT: answers 200 and hands the stream over as the connection.
  Result<Hijacked> Hijack() override {
    if (err_) return err_;
    if (!websocket_ || started_) return Error::New("taking the connection over is not offered on this connection");
    WriteHeader(200);
    if (Error e = Start()) return e;
    err_ = Error::New("http: connection has been hijacked");
    return Hijacked{body_, {}};
  }
  // After the route: what it wrote and never flushed.
  Task<void> Finish() {
    if (!err_) co_await Flush();
  }

 private:
  Error Start() {
    if (started_) return {};
    started_ = true;
    head_.status = status_ == 0 ? 200 : status_;
    if (Error e = responder_->Respond(head_)) err_ = e;
    return err_;
  }

  std::shared_ptr<http::StreamResponder> responder_;
  std::shared_ptr<DeadlineBody> body_;
  const bool websocket_;
  http::Response head_;
  std::string pending_;
  unsigned status_ = 0;
  bool started_ = false;
  Error err_;
};

bool IsWebSocketConnect(const http::Request& r) { return r.method == "CONNECT" && r.protocol == "websocket"; }

}  // namespace

bool IsStreamPath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (std::string_view p : kStreamPaths) {
    if (path == p) return true;
  }
  return false;
}

void ServeStreamsOverH2(const RouterPtr& router, http::ServerOptions& options) {
  options.extended_connect = true;
  options.stream_route = [](const http::Request& r) {
    return IsWebSocketConnect(r) || (r.method == "GET" && IsStreamPath(r.target));
  };
  options.stream_handler = [router](http::Request head, std::shared_ptr<http::StreamResponder> responder) -> Task<void> {
    const bool websocket = IsWebSocketConnect(head);
    if (websocket) {
      // The route sees the request as the WebSocket GET it stands for; `protocol` tells the
      // handshake that the extended CONNECT form applies.
      head.method = "GET";
      head.headers.Set("Upgrade", "websocket");
    }
    StreamWriter w(std::move(responder), websocket);
    RouteRequest r = RouteRequest::From(std::move(head));
    co_await router->Serve(r, w);
    co_await w.Finish();
  };
}

}  // namespace ferrox::hub::route
