// The XHTTP server: routes each request under the base path, pairs a session's download with its
// uploads, and hands every stream to the handler as a connection.
#include "transport/xhttp/xhttp.hpp"

#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "common/frame/aead.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/wait_queue.hpp"
#include "common/utils/fastrand.hpp"
#include "component/http/client.hpp"
#include "component/http/h1.hpp"
#include "component/http/http.hpp"
#include "transport/xhttp/xhttp_internal.hpp"

namespace ferrox::transport::xhttp {
using detail::ErrClosedPipe;
using detail::OneWay;
using detail::XConn;
namespace {

// Out-of-order packets a session keeps before it refuses more.
constexpr size_t kMaxWaitingPackets = 64;

// The upload side of one server session: numbered packets in order, or an attached stream.
class UploadQueue {
 public:
  Error Push(uint64_t seq, std::string data) {
    Error err;
    Change([&](State& s) {
      if (s.closed) {
        err = ErrClosedPipe();
      } else if (s.stream) {
        err = Error::New("uploadQueue.reader already exists");
      } else if (s.packets.size() >= kMaxWaitingPackets && !s.packets.contains(seq)) {
        err = Error::New("xhttp: too many packets waiting");
      } else {
        s.packets[seq] = std::move(data);
      }
    });
    return err;
  }
  Error Attach(net::ConnPtr stream) {
    Error err;
    Change([&](State& s) {
      if (s.closed) {
        err = ErrClosedPipe();
      } else if (s.stream) {
        err = Error::New("uploadQueue.reader already exists");
      } else {
        s.stream = std::move(stream);
      }
    });
    return err;
  }
  Task<IoResult> Read(std::span<std::byte> out) {
    for (;;) {
      net::ConnPtr stream;
      size_t n = 0;
      bool ended = false;
      q_.With([&](State& s) {
        for (;;) {
          if (s.off < s.buf.size()) {
            n = std::min(out.size(), s.buf.size() - s.off);
            std::memcpy(out.data(), s.buf.data() + s.off, n);
            s.off += n;
            return;
          }
          auto it = s.packets.find(s.next);
          if (it == s.packets.end()) break;
          s.buf = std::move(it->second);
          s.off = 0;
          s.packets.erase(it);
          ++s.next;
        }
        if (s.stream) {
          stream = s.stream;
        } else if (s.closed) {
          ended = true;
        }
      });
      if (n > 0) co_return IoResult{n, {}};
      if (stream) co_return co_await stream->Read(out);
      if (ended) co_return IoResult{0, Error::EOF_()};
      if (!co_await q_.Wait([](State& s) {
            return s.closed || s.stream || s.off < s.buf.size() || s.packets.contains(s.next);
          })) {
        co_return IoResult{0, Error::Canceled()};
      }
    }
  }
  Error Close() {
    net::ConnPtr stream;
    Change([&](State& s) {
      s.closed = true;
      stream = s.stream;
    });
    return stream ? stream->Close() : Error{};
  }

 private:
  struct State {
    std::map<uint64_t, std::string> packets;
    uint64_t next = 0;
    std::string buf;
    size_t off = 0;
    net::ConnPtr stream;
    bool closed = false;
  };
  template <typename F>
  void Change(F f) {
    q_.Release([&](State& s, size_t parked) {
      f(s);
      return parked;
    });
  }
  common::runtime::detail::WaitQueue<State> q_;
};

class QueueReader final : public OneWay {
 public:
  QueueReader(std::shared_ptr<UploadQueue> queue, net::ConnPtr peer) : OneWay(std::move(peer)), queue_(std::move(queue)) {}
  Task<IoResult> Read(std::span<std::byte> buf) override { return queue_->Read(buf); }
  Task<IoResult> Write(std::span<const std::byte>) override { co_return IoResult{0, ErrClosedPipe()}; }
  using Conn::Write;
  Error Close() override { return queue_->Close(); }

 private:
  std::shared_ptr<UploadQueue> queue_;
};

// A stream-up upload body attached to a queue: its close (by the queue) ends the exchange.
class AttachedBody final : public net::WrapperConn {
 public:
  explicit AttachedBody(net::ConnPtr body) : WrapperConn(std::move(body)) {}
  Error Close() override {
    done_.Set();
    return inner_->Close();
  }
  Task<bool> Done() { return done_.Wait(); }
  bool Ended() { return done_.IsSet(); }

 private:
  common::runtime::Event done_;
};

}  // namespace

namespace {
// Sessions open at once on one server; past it new sessions are refused.
constexpr size_t kMaxSessions = 4096;

// Host names compared without their ports, ignoring case.
bool EqualHost(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view h) {
    size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && h.find(']', colon) == std::string_view::npos) h = h.substr(0, colon);
    return ToLowerASCII(h);
  };
  return strip(a) == strip(b);
}

// Where a request under the base path goes; nowhere when it names another host.
Route RouteOf(const Config& config, std::string_view base, const http::Request& request) {
  if (!config.host.empty() && !EqualHost(request.authority, config.host)) return Route{};
  std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  return RouteRequest(base, request.method, path, config.mode);
}

// The head of every successful answer: nothing in between may buffer or cache the stream.
http::Response OkHead() {
  http::Response ok;
  ok.headers.Add("X-Accel-Buffering", "no");
  ok.headers.Add("Cache-Control", "no-store");
  return ok;
}
}  // namespace

namespace {
struct Handling {
  std::function<bool(const http::Request&)> route;
  http::StreamHandler handler;
};

// Answers with `status` and a one-line plain-text body.
Task<void> AnswerText(std::shared_ptr<http::StreamResponder> responder, unsigned status, std::string text) {
  http::Response head;
  head.status = status;
  head.headers.Add("Content-Type", "text/plain; charset=utf-8");
  if (responder->Respond(head)) co_return;
  co_await responder->Body()->Write(text + "\n");
}

// What the handlers of one server share: the sessions whose download is open, by session id.
struct Shared {
  Config config;
  uint64_t max_post;
  Range padding_secs;
  std::function<Task<void>(net::ConnPtr)> handle;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<UploadQueue>> sessions;
  std::shared_ptr<UploadQueue> Find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
  // Null past the cap on open sessions.
  std::shared_ptr<UploadQueue> FindOrMake(const std::string& id) {
    std::lock_guard lock(mu);
    if (!sessions.contains(id) && sessions.size() >= kMaxSessions) return nullptr;
    auto& slot = sessions[id];
    if (!slot) slot = std::make_shared<UploadQueue>();
    return slot;
  }
  // Called when a session's download goes: its uploads end with it.
  static std::function<void()> Dropper(const std::shared_ptr<Shared>& shared, std::string id) {
    return [weak = std::weak_ptr<Shared>(shared), id = std::move(id)] {
      auto s = weak.lock();
      if (!s) return;
      std::shared_ptr<UploadQueue> gone;
      {
        std::lock_guard lock(s->mu);
        auto it = s->sessions.find(id);
        if (it != s->sessions.end()) {
          gone = it->second;
          s->sessions.erase(it);
        }
      }
      if (gone) gone->Close();
    };
  }
  // Padding runs on a streaming upload's answer, so that a long upload's response is never
  // silent; it stops at the first write after the exchange ended.
  static Task<void> Pad(std::shared_ptr<Shared> shared, std::shared_ptr<AttachedBody> upload, net::ConnPtr answer) {
    asio::steady_timer timer(answer->GetExecutor());
    for (;;) {
      auto padding = shared->config.RandomPadding();
      if (!padding || padding->empty() || upload->Ended()) co_return;
      if ((co_await answer->Write(*padding)).err) co_return;
      timer.expires_after(std::chrono::seconds(shared->padding_secs.Draw()));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  // The handler on a session's connection; the connection is closed when it returns.
  static Task<void> Run(std::shared_ptr<Shared> shared, net::ConnPtr conn) {
    co_await shared->handle(conn);
    conn->Close();
  }
};

Result<Handling> MakeHandling(Config config, std::function<Task<void>(net::ConnPtr)> handle) {
  auto post = config.GetNormalizedScMaxEachPostBytes();
  if (!post) return post.error();
  auto secs = config.GetNormalizedScStreamUpServerSecs();
  if (!secs) return secs.error();
  auto shared = std::make_shared<Shared>();
  shared->config = std::move(config);
  shared->max_post = static_cast<uint64_t>(post->max);
  shared->padding_secs = *secs;
  shared->handle = std::move(handle);
  std::string base = shared->config.BasePath();
  Handling out;
  out.route = [base](const http::Request& r) {
    return std::string_view(r.target).substr(0, r.target.find('?')).starts_with(base);
  };
  out.handler = [shared, base](http::Request request,
                                          std::shared_ptr<http::StreamResponder> responder) -> Task<void> {
    // A plain lambda over a coroutine function: g++ 12 fails on a coroutine lambda inside this one.
    auto answer = [&responder](unsigned status, std::string text) {
      return AnswerText(responder, status, std::move(text));
    };
    const Config& config = shared->config;
    const Route route = RouteOf(config, base, request);
    http::Response ok = OkHead();
    switch (route.kind) {
      case Route::kNotFound:
        co_return co_await answer(404, "404 page not found");
      case Route::kStreamOne: {
        if (responder->Respond(ok)) co_return;
        if (co_await responder->Flush()) co_return;
        auto body = responder->Body();
        co_await shared->handle(body);
        body->Close();
        co_return;
      }
      case Route::kDownload: {
        auto queue = shared->FindOrMake(route.session);
        if (!queue) co_return co_await answer(503, "too many xhttp sessions");
        if (!config.no_sse_header) ok.headers.Add("Content-Type", "text/event-stream");
        if (responder->Respond(ok)) co_return;
        if (co_await responder->Flush()) co_return;
        auto body = responder->Body();
        auto conn = std::make_shared<XConn>(std::make_shared<QueueReader>(queue, body), body,
                                            Shared::Dropper(shared, route.session));
        // The handler reads the session's queue, which knows nothing of the client: when the
        // download goes, the connection is closed under the handler.
        common::runtime::Spawn(body->GetExecutor(), Shared::Run(shared, conn), "xhttp download");
        co_await responder->Gone();
        conn->Close();
        co_return;
      }
      case Route::kStreamUpload: {
        auto queue = shared->Find(route.session);
        if (!queue) co_return co_await answer(400, "unknown xhttp session");
        auto body = std::make_shared<AttachedBody>(responder->Body());
        if (Error err = queue->Attach(body)) co_return co_await answer(500, err.Message());
        if (!config.no_sse_header) ok.headers.Add("Content-Type", "text/event-stream");
        if (responder->Respond(ok)) co_return;
        if (!request.headers.Get("Referer").value_or("").empty() && shared->padding_secs.max > 0) {
          common::runtime::Spawn(body->GetExecutor(), Shared::Pad(shared, body, responder->Body()), "xhttp upload padding");
        }
        co_await body->Done();
        co_return;
      }
      case Route::kPacket: {
        if (route.bad_seq) co_return co_await answer(400, "invalid xhttp seq");
        // Behind an HTTP/1.1 front end a post may overtake its session's download (they travel on
        // separate connections): there it opens the session, within the cap on open sessions.
        auto queue = request.version >= http::kHttp2 ? shared->Find(route.session) : shared->FindOrMake(route.session);
        if (!queue) co_return co_await answer(400, "unknown xhttp session");
        if (auto length = request.headers.Get("Content-Length")) {
          uint64_t declared = 0;
          std::from_chars(length->data(), length->data() + length->size(), declared);
          if (declared > shared->max_post) co_return co_await answer(413, "body too large");
        }
        std::string data;
        auto body = responder->Body();
        std::vector<std::byte> buf(16 * 1024);
        for (;;) {
          auto r = co_await body->Read(buf);
          data.append(reinterpret_cast<const char*>(buf.data()), r.n);
          if (data.size() > shared->max_post) co_return co_await answer(413, "body too large");
          if (r.err) {
            if (!r.err.IsEOF()) co_return co_await answer(400, r.err.Message());
            break;
          }
        }
        bool empty = data.empty();
        if (Error err = queue->Push(route.seq, std::move(data))) co_return co_await answer(500, err.Message());
        http::Response done;
        if (empty) done.headers.Add("Cache-Control", "no-store");
        responder->Respond(done);
        co_return;
      }
    }
  };
  return out;
}

// An HTTP/3 exchange served like the other versions' streams: the head Respond gives leaves with
// Flush, the first body bytes or the handler's return.
class H3Responder final : public http::StreamResponder {
 public:
  explicit H3Responder(http::H3ExchangePtr exchange) : state_(std::make_shared<State>()) {
    state_->exchange = std::move(exchange);
    state_->body = std::make_shared<BodyConn>(state_);
  }
  Error Respond(const http::Response& head) override {
    if (state_->head) return Error::New("http: response already started");
    state_->head = head;
    return {};
  }
  void SetTrailers(http::Fields) override {}
  net::ConnPtr Body() override { return state_->body; }
  Task<void> Gone() override { co_await state_->closed.Wait(); }
  Task<Error> Flush() override { return Send(state_); }
  // Ends Gone once the exchange itself is over.
  static Task<void> Watch(http::H3ExchangePtr exchange, std::weak_ptr<H3Responder> responder) {
    co_await exchange->Gone();
    if (auto r = responder.lock()) r->state_->closed.Set();
  }

 private:
  struct State {
    http::H3ExchangePtr exchange;
    std::optional<http::Response> head;
    bool sent = false;
    common::runtime::AsyncMutex mu;
    common::runtime::Event closed;
    net::ConnPtr body;
  };
  static Task<Error> Send(std::shared_ptr<State> s) {
    auto guard = co_await s->mu.ScopedLock();
    if (s->sent || !s->head) co_return Error{};
    s->sent = true;
    co_return co_await s->exchange->Respond(*s->head);
  }
  // Closing ends the response cleanly; the HTTP/3 layer ends the exchange when the handler returns.
  class BodyConn final : public net::WrapperConn {
   public:
    explicit BodyConn(std::shared_ptr<State> s) : WrapperConn(s->exchange), s_(s) {}
    Task<IoResult> Write(std::span<const std::byte> data) override {
      auto s = s_.lock();
      if (!s) co_return IoResult{0, Error::Closed()};
      if (Error err = co_await Send(s)) co_return IoResult{0, err};
      co_return co_await inner_->Write(data);
    }
    using WrapperConn::Write;
    Error Close() override {
      if (auto s = s_.lock()) s->closed.Set();
      return inner_->CloseWrite();
    }

   private:
    std::weak_ptr<State> s_;
  };
  std::shared_ptr<State> state_;
};
}  // namespace

Error Serve(http::ServerOptions& options, Config config, std::function<Task<void>(net::ConnPtr)> handle) {
  auto handling = MakeHandling(std::move(config), std::move(handle));
  if (!handling) return handling.error();
  options.h2c_upgrade = true;
  options.h2c_idle_timeout = kH2cIdleClose;
  options.stream_route = handling->route;
  // An upgrade under the base path belongs to the WebSocket carrier beside this one.
  options.stream_route_http1 = [route = handling->route](const http::Request& r) {
    return !r.headers.Has("Upgrade") && route(r);
  };
  options.stream_handler = std::move(handling->handler);
  return {};
}

Error ServeH3(http::H3ServerOptions& options, Config config, std::function<Task<void>(net::ConnPtr)> handle) {
  auto handling = MakeHandling(std::move(config), std::move(handle));
  if (!handling) return handling.error();
  options.stream_route = handling->route;
  options.stream_handler = [handler = std::move(handling->handler)](http::Request r,
                                                                     http::H3ExchangePtr exchange) -> Task<void> {
    auto responder = std::make_shared<H3Responder>(exchange);
    // A download's handler reads the session's queue, not this exchange: the exchange ending
    // (the client went, or the connection) must end the wait for it.
    common::runtime::Spawn(exchange->GetExecutor(), H3Responder::Watch(exchange, responder), "xhttp h3 exchange");
    co_await handler(std::move(r), responder);
    // The response ends here, as on the other versions: the layer's close would reset it.
    if (!co_await responder->Flush()) exchange->CloseWrite();
  };
  return {};
}

}  // namespace ferrox::transport::xhttp
