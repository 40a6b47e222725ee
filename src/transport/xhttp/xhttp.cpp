/*
 * Carries a byte stream over HTTP requests, as client and as server. Client::New checks the
 * settings and picks the HTTP version; Dial then opens either one POST for both directions, or a
 * GET for the download plus a streamed POST or numbered POSTs, tied together by a random id in the
 * path. Serve and ServeH3 install the same kind of handler, which routes by method and path and
 * joins a session's requests through an UploadQueue kept in a shared map. XConn makes the two
 * directions one connection, and closing the server's one drops the session and closes its queue.
 */
#include "transport/xhttp/xhttp.hpp"

#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "common/frame/aead.hpp"
#include "common/http/client.hpp"
#include "common/http/h1.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/wait_queue.hpp"
#include "common/utils/fastrand.hpp"
#include "component/http/http.hpp"

namespace ferrox::transport::xhttp {
namespace {


// Out-of-order packets a session keeps before it refuses more.
constexpr size_t kMaxWaitingPackets = 64;

// Built on first use and then shared, so each caller hands out the same sentinel.
const Error& ErrClosedPipe() {
  static const Error e = Error::Sentinel("io: read/write on closed pipe");
  return e;
}

// from_chars stops at the first character that is not part of the number, so the check on end is
// what rejects "12kb". It accepts no leading plus, which is why one is stripped first; a lone "+"
// leaves nothing and is refused, as is a value beyond int64_t.
Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error::Format("invalid number {}", Quote(text));
  }
  return v;
}

std::string StatusLine(unsigned status) {
  return fmt::format("{} {}", status, http::StatusText(status));
}

// Sixteen random bytes become 32 hex digits, with 0x0a written as "0a". The id holds no slash, so
// it stays one path segment, and the number of segments is how RouteRequest tells a packet from
// the other requests.
std::string NewSessionID() {
  std::byte raw[16];
  common::frame::RandomBytes(raw);
  std::string out;
  for (std::byte b : raw) out += fmt::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

// The two directions of one stream, each closable on its own.
class XConn final : public net::Conn {
 public:
  XConn(net::ConnPtr reader, net::ConnPtr writer, std::function<void()> on_close = nullptr)
      : reader_(std::move(reader)), writer_(std::move(writer)), on_close_(std::move(on_close)) {}
  // Dropping the last reference closes both directions and runs on_close_, so an owner that
  // forgets Close still releases the session.
  ~XConn() override { Close(); }
  Task<IoResult> Read(std::span<std::byte> buf) override { return reader_->Read(buf); }
  Task<IoResult> Write(std::span<const std::byte> data) override { return writer_->Write(data); }
  using Conn::Write;
  Error CloseWrite() override { return writer_->CloseWrite(); }
  // The atomic exchange lets one caller do the closing; later or simultaneous calls return no
  // error at once. This matters on the server, where the handler's end and the client's departure
  // both close the same connection. The braced list is evaluated left to right, so the writer
  // closes before the reader, and on_close_ runs last.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    Error err = Error::Join({writer_->Close(), reader_->Close()});
    if (on_close_) on_close_();
    return err;
  }
  net::Addr LocalAddr() const override { return reader_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return reader_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline d) override { return reader_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return writer_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return reader_->GetExecutor(); }

 private:
  net::ConnPtr reader_, writer_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

// A request head with the configured fields and the padding Referer.
Result<http::Request> Head(const Config& config, std::string method) {
  http::Request head;
  head.method = std::move(method);
  head.headers = config.RequestHeader();
  auto padding = config.RandomPadding();
  if (!padding) return padding.error();
  // A drawn length of zero leaves the Referer as the configured headers have it. The server looks
  // at this field too: it pads the answer of a streamed upload only when the Referer is not empty.
  if (!padding->empty()) {
    head.headers.Set("Referer", fmt::format("https://{}{}?x_padding={}", config.host, config.BasePath(), *padding));
  }
  return head;
}

// One direction of a stream: its addresses and executor are those of the exchange beside it
// (`peer`); deadlines are kept by the connection that holds both directions.
class OneWay : public net::Conn {
 public:
  explicit OneWay(net::ConnPtr peer) : peer_(std::move(peer)) {}
  net::Addr LocalAddr() const override { return peer_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return peer_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return peer_->GetExecutor(); }

 protected:
  net::ConnPtr peer_;
};

}  // namespace

// One exchange as the client sees it: writes carry the request body, CloseWrite ends it; reads
// carry the response body once `head` has been awaited (a first read awaits it too).
struct Exchange {
  net::ConnPtr conn;
  std::function<Task<Result<http::Response>>()> head;
};

// The dial code knows the HTTP version only through this interface: Open starts an exchange that
// stays open, Post sends one packet and gives its status. Client and each PacketUpWriter share
// ownership, so a connection that is still uploading keeps the flavour alive after the Client is
// gone.
class Client::Flavour {
 public:
  explicit Flavour(std::string host) : host_(std::move(host)) {}
  virtual ~Flavour() = default;
  // Sends `head` for `path`; without `body` the request has none.
  virtual Task<Result<Exchange>> Open(http::Request head, std::string path, bool body) = 0;
  // A whole request under `ctx`; the answer's body is read and dropped.
  virtual Task<Result<unsigned>> Post(context::ContextPtr ctx, http::Request request, std::string path) = 0;
  // What this ends differs by version: HTTP/2 closes its connector, HTTP/1.1 drops only the idle
  // connections of its posts, and HTTP/3 closes its connection and refuses later use.
  virtual void Close() = 0;

 protected:
  const std::string host_;
};

namespace {

class H2Flavour final : public Client::Flavour {
 public:
  // The base gets a copy of host, not a move, because connector_ is initialised afterwards from
  // the same parameter.
  H2Flavour(std::string host, http::ConnDial dial, http::TlsConfigPtr tls)
      : Flavour(host), connector_(std::move(dial), std::move(tls), host) {}
  Task<Result<Exchange>> Open(http::Request head, std::string path, bool body) override {
    CO_TRY(auto session, co_await connector_.Session(context::Context::Background()));
    CO_TRY(auto channel, co_await session->OpenStream(std::move(head), "https", host_, path));
    // A request without a body has to end its send side now, or the server would go on waiting for
    // one. Reading the response is not affected.
    if (!body) channel->CloseWrite();
    co_return Exchange{channel, [channel] { return channel->ResponseHead(); }};
  }
  Task<Result<unsigned>> Post(context::ContextPtr ctx, http::Request request, std::string path) override {
    CO_TRY(auto session, co_await connector_.Session(ctx));
    CO_TRY(auto response, co_await session->RoundTrip(ctx, std::move(request), "https", host_, path));
    co_return response.status;
  }
  void Close() override { connector_.Close(); }

 private:
  http::H2Connector connector_;
};

// One HTTP/1.1 exchange on a connection of its own: the request body goes chunked as it is
// written, the response body is read as it comes. Closing it closes the connection.
class H1Exchange final : public net::WrapperConn {
 public:
  // Beast gives parsers a default body limit, which a long download would run into, so it is
  // switched off before the first read.
  explicit H1Exchange(net::ConnPtr conn) : WrapperConn(conn), writer_(conn, true, Duration::zero()) {
    parser_.body_limit(boost::none);
  }
  Task<Error> Start(std::string head) {
    writer_.SetHead(std::move(head));
    return writer_.Flush();
  }
  // The first call reads the head and later calls return the stored outcome, whether response or
  // error. The flag is set before the wait, so a call from another task meanwhile would return the
  // initial "no answer" error; awaiting the head and reading must stay in one task.
  Task<Result<http::Response>> Head() {
    if (!head_read_) {
      head_read_ = true;
      auto status = co_await http::ReadHead(*inner_, in_, parser_);
      if (status.parse) {
        head_ = Error::Format("xhttp: bad response: {}", status.parse.message());
      } else if (status.io) {
        head_ = status.io;
      } else {
        http::Response response;
        response.status = parser_.get().result_int();
        http::CopyFields(parser_.get().base(), response.headers);
        head_ = std::move(response);
      }
    }
    co_return head_;
  }
  // The head has to be parsed before the body, and both steps use the same in_ and parser_,
  // because the read that completes the head may bring the first body bytes with it.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    auto head = co_await Head();
    if (!head) co_return IoResult{0, head.error()};
    co_return co_await http::ReadBodySome(*inner_, in_, parser_, buf);
  }
  Task<IoResult> Write(std::span<const std::byte> data) override { return writer_.Write(data); }
  using WrapperConn::Write;
  // Close of the write side is not a coroutine, so the end of the body is sent by a spawned task
  // and its failure is not reported here. The task takes self as a parameter: parameters are kept
  // in the coroutine frame, while a capture would be lost with the temporary lambda.
  // shared_from_this needs the exchange to be owned by a shared_ptr.
  Error CloseWrite() override {
    auto self = std::static_pointer_cast<H1Exchange>(shared_from_this());
    common::runtime::Spawn(GetExecutor(), [](std::shared_ptr<H1Exchange> self) -> Task<void> {
      co_await self->writer_.End();
    }(std::move(self)), "xhttp upload end");
    return {};
  }

 private:
  http::BodyStreamWriter writer_;
  http::InputBuffer in_;
  http::StreamParser<false> parser_;
  bool head_read_ = false;  // the reading task's
  Result<http::Response> head_ = Error::New("xhttp: no answer");
};

class H1Flavour final : public Client::Flavour {
 public:
  H1Flavour(std::string host, http::ConnDial dial, http::TlsConfigPtr tls)
      : Flavour(std::move(host)), dial_(std::move(dial)), tls_(std::move(tls)) {
    http::ClientOptions options;
    // Host and port from the client are ignored, since dial_ already knows where to go. The lambda
    // holds a raw this, so posts_ must not dial after the flavour is destroyed.
    options.dial = [this](const context::ContextPtr& ctx, const std::string&, uint16_t) { return Connect(ctx); };
    options.max_body_bytes = 0;
    posts_ = http::Client::New(std::move(options));
  }
  Task<Result<Exchange>> Open(http::Request head, std::string path, bool body) override {
    CO_TRY(auto conn, co_await Connect(context::Context::Background()));
    http::Fields fields;
    fields.Add("Host", host_);
    for (const auto& [name, value] : head.headers) fields.Add(name, value);
    // The chunked field announces a body of unknown length. Without it or a Content-Length,
    // HTTP/1.1 takes the request to end with its head, so there is no CloseWrite for the bodiless
    // case as there is in the other two flavours.
    if (body) fields.Add("Transfer-Encoding", "chunked");
    auto exchange = std::make_shared<H1Exchange>(conn);
    if (Error err = co_await exchange->Start(http::HeadText(http::RequestLine(head.method, path, http::kHttp11), fields))) {
      // The connection was dialled for this exchange alone, so nothing else would close it.
      exchange->Close();
      co_return err;
    }
    co_return Exchange{exchange, [exchange] { return exchange->Head(); }};
  }
  Task<Result<unsigned>> Post(context::ContextPtr ctx, http::Request request, std::string path) override {
    // The scheme is http even with tls_ set: Connect serves as the client's dial and has already
    // done the handshake, so the client must treat what it gets as a plain connection.
    request.target = fmt::format("http://{}{}", host_, path);
    CO_TRY(auto response, co_await posts_->Do(std::move(ctx), std::move(request)));
    co_return response.status;
  }
  // Exchanges made by Open own their connections and are left running.
  void Close() override { posts_->CloseIdleConnections(); }

 private:
  Task<Result<net::ConnPtr>> Connect(const context::ContextPtr& ctx) {
    CO_TRY(auto conn, co_await dial_(ctx));
    if (!tls_) co_return conn;
    CO_TRY(auto secured, co_await http::detail::TlsClient(conn, http::detail::ClientTlsConfig(tls_, host_, false)));
    co_return secured.conn;
  }

  const http::ConnDial dial_;
  const http::TlsConfigPtr tls_;
  http::ClientPtr posts_;
};

class H3Flavour final : public Client::Flavour {
 public:
  H3Flavour(std::string host, QuicDial dial) : Flavour(std::move(host)), dial_(std::move(dial)) {}
  Task<Result<Exchange>> Open(http::Request head, std::string path, bool body) override {
    CO_TRY(auto client, co_await Connection(context::Context::Background()));
    CO_TRY(auto exchange, co_await client->Open(std::move(head), "https", host_, path));
    if (!body) exchange->CloseWrite();
    co_return Exchange{exchange, [exchange] { return exchange->ResponseHead(); }};
  }
  Task<Result<unsigned>> Post(context::ContextPtr ctx, http::Request request, std::string path) override {
    CO_TRY(auto client, co_await Connection(ctx));
    CO_TRY(auto response, co_await client->RoundTrip(ctx, std::move(request), "https", host_, path));
    co_return response.status;
  }
  // client_ is moved out under mu_ and closed once the lock is free. closed_ stays set, so
  // Connection returns a closed error from then on instead of dialling again.
  void Close() override {
    http::H3ClientPtr client;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      client = std::move(client_);
    }
    if (client) client->Close();
  }

 private:
  // The live connection, or a new one.
  Task<Result<http::H3ClientPtr>> Connection(const context::ContextPtr& ctx) {
    // Two locks with different jobs. dialing_ is held across the whole dial, so when two callers
    // arrive without a connection the second waits and then reuses the first one's. mu_ protects
    // client_ and closed_ for short moments and must not be held over a co_await, as it is a plain
    // std::mutex.
    auto guard = co_await dialing_.ScopedLock();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Error::Closed();
      if (client_ && client_->Usable()) co_return client_;
    }
    CO_TRY(auto quic, co_await dial_(ctx));
    auto client = http::H3Client::Start(std::move(quic));
    std::lock_guard lock(mu_);
    // Close does not wait for dialing_, so it can run while the dial is under way. Without this
    // second look the new connection would be stored after the shutdown and nobody would close it.
    if (closed_) {
      client->Close();
      co_return Error::Closed();
    }
    client_ = client;
    co_return client;
  }

  const QuicDial dial_;
  common::runtime::AsyncMutex dialing_;
  std::mutex mu_;
  http::H3ClientPtr client_;
  bool closed_ = false;
};

// The upload of a packet-up connection: one POST per chunk, one at a time, each awaited.
class PacketUpWriter final : public OneWay {
 public:
  PacketUpWriter(std::shared_ptr<Client::Flavour> flavour, const Config& config, Range post, std::string session_id,
                 net::ConnPtr peer)
      : OneWay(std::move(peer)), flavour_(std::move(flavour)), config_(config), post_(post), id_(std::move(session_id)) {
    // Every post of this writer runs under ctx_, so one cancel reaches the post in progress and
    // those that follow.
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }
  ~PacketUpWriter() override { cancel_(); }

  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::New("xhttp: upload is write-only")}; }
  // mu_ is held for the whole call, so the chunks of two writes cannot mix. The chunk size is
  // drawn once per call and raised to at least 1, because a draw of 0 would never advance the
  // loop. With a size of 1000, 2500 bytes leave as posts of 1000, 1000 and 500. On failure the
  // count covers only the chunks already answered with 200. As the loop tests at its end, an empty
  // write still sends one empty post.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    auto guard = co_await mu_.ScopedLock();
    size_t chunk = static_cast<size_t>(std::max<int64_t>(post_.Draw(), 1));
    size_t done = 0;
    do {
      auto part = data.subspan(done, std::min(chunk, data.size() - done));
      if (Error err = co_await Post(part)) co_return IoResult{done, err};
      done += part.size();
    } while (done < data.size());
    co_return IoResult{done, {}};
  }
  using Conn::Write;
  // Does not take mu_, which a running Write holds until its post returns; cancelling is what
  // makes that post give up.
  Error Close() override {
    cancel_();
    return {};
  }

 private:
  // Runs only under Write's lock, which is also what protects seq_. The head is built anew for
  // each packet, so each gets its own padding length.
  Task<Error> Post(std::span<const std::byte> part) {
    auto request = Head(config_, "POST");
    if (!request) co_return request.error();
    request->body.assign(reinterpret_cast<const char*>(part.data()), part.size());
    // With base "/app/" the first packet goes to "/app/", the id and "/0", the two-segment form
    // that the server routes as a packet. The number is spent even when the post fails, so numbers
    // are never reused.
    std::string path = fmt::format("{}{}/{}", config_.BasePath(), id_, seq_++);
    auto status = co_await flavour_->Post(ctx_, std::move(*request), std::move(path));
    if (!status) co_return status.error();
    // Only 200 counts as delivered; another 2xx status is an error here, unlike for the streamed
    // upload.
    if (*status != 200) co_return Error::Format("xhttp packet-up bad status: {}", StatusLine(*status));
    co_return Error{};
  }

  std::shared_ptr<Client::Flavour> flavour_;
  const Config config_;
  Range post_;
  std::string id_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  common::runtime::AsyncMutex mu_;
  uint64_t seq_ = 0;
};

// The upload side of one server session: numbered packets in order, or an attached stream.
class UploadQueue {
 public:
  // Stores a packet under its number, in whatever order packets arrive; Read puts them in
  // sequence. Packets are refused after Close and once a stream is attached, since the two kinds
  // of upload cannot be ordered against each other.
  Error Push(uint64_t seq, std::string data) {
    Error err;
    Change([&](State& s) {
      if (s.closed) {
        err = ErrClosedPipe();
      } else if (s.stream) {
        err = Error::New("uploadQueue.reader already exists");
      } else if (s.packets.size() >= kMaxWaitingPackets && !s.packets.contains(seq)) {
        // At the limit a number that is already waiting still passes, because it replaces its
        // entry and the map does not grow.
        err = Error::New("xhttp: too many packets waiting");
      } else {
        s.packets[seq] = std::move(data);
      }
    });
    return err;
  }
  // At most one stream per queue. Packets that came earlier are kept, and Read hands out those
  // next in sequence before it turns to the stream.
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
  // Bytes come from the packet in progress, then from the next number, then from the attached
  // stream; end of file is reported only when none of these is left and the queue is closed. If
  // packets 1 and 2 arrive first, the reader waits, and packet 0 then releases all three in order.
  Task<IoResult> Read(std::span<std::byte> out) {
    for (;;) {
      net::ConnPtr stream;
      size_t n = 0;
      bool ended = false;
      // State is inspected and copied inside the callback, while waiting and reading from the
      // stream happen outside it, so Push, Attach and Close can get in meanwhile. The inner loop
      // goes straight past an empty packet, which therefore never shows up as a read of zero
      // bytes.
      q_.With([&](State& s) {
        for (;;) {
          if (s.off < s.buf.size()) {
            // A packet larger than the caller's buffer is handed out in pieces: 10 bytes read
            // through a buffer of 4 give 4, 4 and 2, with off marking the place.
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
      // The condition must cover exactly the cases handled above. A missing case would leave the
      // reader asleep with work to do, and an extra one would make the loop spin.
      if (!co_await q_.Wait([](State& s) {
            return s.closed || s.stream || s.off < s.buf.size() || s.packets.contains(s.next);
          })) {
        co_return IoResult{0, Error::Canceled()};
      }
    }
  }
  // The pointer is copied inside the change, but the stream is closed after it, so the stream's
  // own Close does not run inside the queue's callback. Packets that are next in sequence can
  // still be read after this.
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
    // The number Read needs next. It starts at 0, as the client's counter does, and rises as each
    // packet is taken out of the map.
    uint64_t next = 0;
    // The packet being handed out; bytes before off have already gone to the reader.
    std::string buf;
    size_t off = 0;
    net::ConnPtr stream;
    bool closed = false;
  };
  template <typename F>
  void Change(F f) {
    // Returning the full parked count releases all waiting readers after each change, and they
    // then test their condition again.
    q_.Release([&](State& s, size_t parked) {
      f(s);
      return parked;
    });
  }
  common::runtime::detail::WaitQueue<State> q_;
};

// The read half of a server session. The download's body serves only as the source of addresses
// and executor; Close ends the queue, not that body, which XConn closes as its writer.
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
    // Wakes the upload's handler, which waits in Done to keep the exchange open, and makes the
    // padding task stop at its next check.
    done_.Set();
    return inner_->Close();
  }
  Task<bool> Done() { return done_.Wait(); }
  bool Ended() { return done_.IsSet(); }

 private:
  common::runtime::Event done_;
};

}  // namespace

// The range includes max, so the span is max - min + 1. For 20-80 that is 61, and a random value
// of 200 gives 20 + 200 % 61 = 37. A range of one value returns early without using the random
// source.
int64_t Range::Draw() const {
  if (min == max) return min;
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;
  return static_cast<int64_t>(static_cast<uint64_t>(min) + common::utils::FastRand64() % span);
}

// Accepts "n" or "a-b", with spaces around either number, and uses the default for blank text.
// Every minus sign splits the text, so a negative number cannot get through: "-5" has an empty
// first part. "5-5" is fine, while "80-20" and "1-2-3" end in the final error.
Result<Range> ParseRange(std::string_view text, std::string_view default_text) {
  if (TrimSpace(text).empty()) text = default_text;
  auto parts = Split(TrimSpace(text), "-");
  if (parts.size() == 1) {
    auto v = ParseInteger(parts[0]);
    if (!v) return v.error();
    return Range{*v, *v};
  }
  if (parts.size() == 2) {
    auto a = ParseInteger(TrimSpace(parts[0]));
    if (!a) return a.error();
    auto b = ParseInteger(TrimSpace(parts[1]));
    if (!b) return b.error();
    if (*a >= 0 && *b >= *a) return Range{*a, *b};
  }
  return Error::Format("invalid range: {}", text);
}

Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  auto r = ParseRange(sc_max_each_post_bytes, "1000000");
  if (!r) return Error::Wrap("invalid sc-max-each-post-bytes", r.error());
  // Only a maximum of zero is refused. "0-500" is accepted, and PacketUpWriter::Write deals with a
  // draw of 0.
  if (r->max == 0) return Error::New("invalid sc-max-each-post-bytes: must be greater than zero");
  return r;
}

Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  auto r = ParseRange(sc_stream_up_server_secs, "20-80");
  if (!r) return Error::Wrap("invalid sc-stream-up-server-secs", r.error());
  return r;
}

// The setting is parsed and a length drawn on each call. "0" is valid and yields an empty string,
// which the callers take as no padding.
Result<std::string> Config::RandomPadding() const {
  auto r = ParseRange(x_padding_bytes, "100-1000");
  if (!r) return Error::Wrap("invalid x-padding-bytes", r.error());
  return std::string(static_cast<size_t>(r->Draw()), 'X');
}

// The result begins and ends with a slash: "" gives "/" and "app" gives "/app/". The closing slash
// lets the dial code append the id directly and stops RouteRequest from matching "/apple" against
// "/app/".
std::string Config::BasePath() const {
  std::string base = path.empty() ? "/" : path;
  if (!base.starts_with('/')) base.insert(0, "/");
  if (!base.ends_with('/')) base += '/';
  return base;
}

// Configured fields go in first under their canonical names, so the defaults below can see which
// of them are already taken.
http::Fields Config::RequestHeader() const {
  http::Fields out;
  for (const auto& [name, value] : headers) out.Set(component::http::CanonicalHeaderKey(name), value);
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"User-Agent", "Mozilla/5.0"},
                             {"Accept", "*/*"},
                             {"Accept-Language", "en-US,en;q=0.9"},
                             {"Cache-Control", "no-cache"},
                             {"Pragma", "no-cache"}}) {
    // A field configured with an empty value is treated as missing and receives the default.
    if (out.Get(name).value_or("").empty()) out.Set(name, std::string(value));
  }
  return out;
}

// The number of non-empty segments after base decides the kind: none for a POST that carries both
// directions, one for a download or streamed upload, two for a packet. For base "/app/", a GET of
// "/app/abc" is the download of session abc. Unset mode means auto, which allows all four; a path,
// method or mode that does not fit leaves kNotFound.
Route RouteRequest(std::string_view base, std::string_view method, std::string_view path, std::string_view mode) {
  Route route;
  if (!path.starts_with(base)) return route;
  std::vector<std::string_view> parts;
  for (auto part : Split(path.substr(base.size()), "/")) {
    if (!part.empty()) parts.push_back(part);
  }
  if (mode.empty()) mode = "auto";
  auto accepts = [&](std::initializer_list<std::string_view> modes) {
    for (auto m : modes) {
      if (m == mode) return true;
    }
    return false;
  };
  if (method == "POST" && parts.empty() && accepts({"auto", "stream-up", "stream-one"})) {
    route.kind = Route::kStreamOne;
  } else if (method == "GET" && parts.size() == 1 && accepts({"auto", "packet-up", "stream-up"})) {
    route.kind = Route::kDownload;
  } else if (method == "POST" && parts.size() == 1 && accepts({"auto", "stream-up"})) {
    route.kind = Route::kStreamUpload;
  } else if (method == "POST" && parts.size() == 2 && accepts({"auto", "packet-up"})) {
    route.kind = Route::kPacket;
    uint64_t seq = 0;
    auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), seq);
    // The whole segment has to be a number. "7x" leaves 7 in seq but sets bad_seq, so bad_seq must
    // be checked before seq is used.
    route.bad_seq = ec != std::errc() || end != parts[1].data() + parts[1].size();
    route.seq = seq;
  }
  if (route.kind != Route::kNotFound) route.session = std::string(parts.empty() ? "" : parts[0]);
  return route;
}

Result<std::shared_ptr<Client>> Client::New(Config config, http::ConnDial dial, http::TlsConfigPtr tls,
                                            http::ConnDial dial_http1, QuicDial quic_dial) {
  std::string mode = config.mode.empty() ? "auto" : config.mode;
  // For the client, auto is the same as packet-up; on the server it accepts each form.
  if (mode == "auto") mode = "packet-up";
  if (mode != "packet-up" && mode != "stream-up" && mode != "stream-one") {
    return Error::Format("xhttp mode {} is not implemented yet", config.mode);
  }
  // Parsing this once here makes a bad value fail at creation. The padding range, by contrast, is
  // parsed for each request head, so a mistake there comes out of Dial or Write.
  auto post = config.GetNormalizedScMaxEachPostBytes();
  if (!post) return post.error();
  std::shared_ptr<Flavour> flavour;
  // HTTP/3 and HTTP/1.1 are chosen only when they are the sole entry. A list with both h2 and
  // http/1.1, or an empty one, gives HTTP/2.
  if (config.alpn.size() == 1 && config.alpn[0] == "h3") {
    if (!quic_dial) return Error::New("xhttp: HTTP/3 needs a QUIC dial");
    flavour = std::make_shared<H3Flavour>(config.host, std::move(quic_dial));
  } else if (config.alpn.size() == 1 && config.alpn[0] == "http/1.1") {
    // HTTP/1.1 may have a dial of its own and otherwise falls back to the general one.
    flavour = std::make_shared<H1Flavour>(config.host, dial_http1 ? std::move(dial_http1) : std::move(dial), std::move(tls));
  } else {
    flavour = std::make_shared<H2Flavour>(config.host, std::move(dial), std::move(tls));
  }
  return std::make_shared<Client>(Private{}, std::move(config), std::move(mode), *post, std::move(flavour));
}

Client::Client(Private, Config config, std::string mode, Range post, std::shared_ptr<Flavour> flavour)
    : config_(std::move(config)), mode_(std::move(mode)), post_(post), flavour_(std::move(flavour)) {}

Error Client::Close() {
  flavour_->Close();
  return {};
}

Task<Result<net::ConnPtr>> Client::Dial() {
  if (mode_ == "stream-one") co_return co_await DialStreamOne();
  if (mode_ == "stream-up") co_return co_await DialStreamUp();
  co_return co_await DialPacketUp();
}

namespace {
// A response whose head is awaited by the first read, not by the dial: a front end (nginx over
// HTTP/2) may hold the head back until body bytes come, and none come before the uploads that the
// dial's caller sends. A head that `ok` refuses fails every read with "xhttp <what> bad status".
class AnsweredLater final : public net::WrapperConn {
 public:
  // The base copies conn before head_ takes the closure out of exchange, so both parts are still
  // there when needed.
  AnsweredLater(Exchange exchange, bool (*ok)(unsigned), std::string what)
      : WrapperConn(exchange.conn), head_(std::move(exchange.head)), ok_(ok), what_(std::move(what)) {}
  // Only the first read awaits the head; its failure is kept in failed_ and returned by each later
  // read. Since answered_ is set before the wait, a second reader arriving meanwhile would skip
  // the check, so reads must come from one task.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (!answered_) {
      answered_ = true;
      auto answer = co_await head_();
      if (!answer) {
        failed_ = answer.error();
      } else if (!ok_(answer->status)) {
        failed_ = Error::Format("xhttp {} bad status: {}", what_, StatusLine(answer->status));
      }
    }
    if (failed_) co_return IoResult{0, failed_};
    co_return co_await inner_->Read(buf);
  }
  using WrapperConn::Write;

 private:
  std::function<Task<Result<http::Response>>()> head_;
  bool (*ok_)(unsigned);
  const std::string what_;
  bool answered_ = false;  // the reading task's
  Error failed_;
};

bool Exactly200(unsigned status) { return status == 200; }
// Integer division keeps the hundreds: 204 / 100 is 2, while 304 / 100 is 3.
bool Any2xx(unsigned status) { return status / 100 == 2; }

Result<http::Request> StreamHead(const Config& config) {
  auto head = Head(config, "POST");
  // Replaces a configured Content-Type unless no_grpc_header is set. A failed head skips this and
  // is returned as it is.
  if (head && !config.no_grpc_header) head->headers.Set("Content-Type", "application/grpc");
  return head;
}
}  // namespace

Task<Result<net::ConnPtr>> Client::DialStreamOne() {
  CO_TRY(auto head, StreamHead(config_));
  CO_TRY(auto exchange, co_await flavour_->Open(std::move(head), config_.BasePath(), true));
  // Taken before exchange is moved into the reader. Both halves use the same exchange: reads pass
  // through the status check, writes go straight to it.
  net::ConnPtr upload = exchange.conn;
  co_return net::ConnPtr(std::make_shared<XConn>(std::make_shared<AnsweredLater>(std::move(exchange), Any2xx, "stream-one"),
                                                 upload));
}

Task<Result<net::ConnPtr>> Client::DialStreamUp() {
  std::string id = NewSessionID();
  CO_TRY(auto get, Head(config_, "GET"));
  CO_TRY(auto download, co_await flavour_->Open(std::move(get), config_.BasePath() + id, false));
  // The download's status is awaited before the upload starts, because the server takes a streamed
  // upload only for a session it already knows and answers 400 otherwise. From here on, each
  // failing path must close the download itself, since no XConn owns it yet.
  auto answer = co_await download.head();
  if (!answer || answer->status != 200) {
    download.conn->Close();
    if (!answer) co_return answer.error();
    co_return Error::Format("xhttp stream-up download bad status: {}", StatusLine(answer->status));
  }
  auto head = StreamHead(config_);
  if (!head) {
    download.conn->Close();
    co_return head.error();
  }
  auto upload = co_await flavour_->Open(std::move(*head), config_.BasePath() + id, true);
  if (!upload) {
    download.conn->Close();
    co_return upload.error();
  }
  // The upload's answer carries nothing but padding; a bad one ends the upload.
  auto drain = [](Exchange upload) -> Task<void> {
    auto answer = co_await upload.head();
    if (!answer || answer->status / 100 != 2) {
      upload.conn->Close();
      co_return;
    }
    // The padding is read and thrown away. Left unread, it would use up the flow control window of
    // an HTTP/2 stream and block the server's padding writes.
    std::vector<std::byte> buf(4096);
    while (!(co_await upload.conn->Read(buf)).err) {
    }
  };
  // The pointer is saved before the exchange moves into the drain task. That task receives it as a
  // parameter, so it lives in the coroutine frame after this function returns; closing the XConn
  // closes the upload and so ends the task's reads.
  net::ConnPtr up = upload->conn;
  common::runtime::Spawn(up->GetExecutor(), drain(std::move(*upload)), "xhttp upload answer");
  co_return net::ConnPtr(std::make_shared<XConn>(download.conn, up));
}

// Returns without waiting for the download's status; the first read checks it and accepts only
// 200. The writer is built first because it needs download.conn as its peer, and download is moved
// away in the next statement.
Task<Result<net::ConnPtr>> Client::DialPacketUp() {
  std::string id = NewSessionID();
  CO_TRY(auto head, Head(config_, "GET"));
  CO_TRY(auto download, co_await flavour_->Open(std::move(head), config_.BasePath() + id, false));
  auto writer = std::make_shared<PacketUpWriter>(flavour_, config_, post_, id, download.conn);
  co_return net::ConnPtr(
      std::make_shared<XConn>(std::make_shared<AnsweredLater>(std::move(download), Exactly200, "packet-up download"), writer));
}

namespace {
// Sessions open at once on one server; past it new sessions are refused.
constexpr size_t kMaxSessions = 4096;

// Host names compared without their ports, ignoring case.
bool EqualHost(std::string_view a, std::string_view b) {
  // The last colon starts a port only if no bracket follows it: "example.com:443" loses ":443" and
  // "[::1]:443" becomes "[::1]", while "[::1]" is kept whole because its last colon lies inside
  // the brackets.
  auto strip = [](std::string_view h) {
    size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && h.find(']', colon) == std::string_view::npos) h = h.substr(0, colon);
    return ToLowerASCII(h);
  };
  return strip(a) == strip(b);
}

// Where a request under the base path goes; nowhere when it names another host.
Route RouteOf(const Config& config, std::string_view base, const http::Request& request) {
  // An empty configured host accepts requests for whatever host they name.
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
// What both kinds of server need: a test for whether a request belongs here and the code that
// answers it.
struct Handling {
  std::function<bool(const http::Request&)> route;
  http::StreamHandler handler;
};

// Answers with `status` and a one-line plain-text body.
Task<void> AnswerText(std::shared_ptr<http::StreamResponder> responder, unsigned status, std::string text) {
  http::Response head;
  head.status = status;
  head.headers.Add("Content-Type", "text/plain; charset=utf-8");
  // An error means the head could not be given, so no body may follow.
  if (responder->Respond(head)) co_return;
  co_await responder->Body()->Write(text + "\n");
}

// Both ranges are parsed before anything is built, so a bad setting is reported to the caller of
// Serve and not to a client later.
Result<Handling> MakeHandling(Config config, std::function<Task<void>(net::ConnPtr)> handle) {
  auto post = config.GetNormalizedScMaxEachPostBytes();
  if (!post) return post.error();
  auto secs = config.GetNormalizedScStreamUpServerSecs();
  if (!secs) return secs.error();
  // Shared by all requests of one server. mu guards the sessions map alone; the other fields are
  // filled in before the handler exists and only read afterwards, and each queue looks after its
  // own state.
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
      // The limit concerns new ids only, so an existing session is still found when the map is
      // full. Check and insertion share one lock, so simultaneous requests cannot pass the limit
      // together.
      if (!sessions.contains(id) && sessions.size() >= kMaxSessions) return nullptr;
      auto& slot = sessions[id];
      if (!slot) slot = std::make_shared<UploadQueue>();
      return slot;
    }
    // Called when a session's download goes: its uploads end with it.
    static std::function<void()> Dropper(const std::shared_ptr<Shared>& shared, std::string id) {
      // The weak pointer keeps a connection that outlives the server from holding this state; the
      // callback then does nothing.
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
        // Runs after mu is released, since closing the queue may go on to close an attached stream
        // and should not hold up other sessions.
        if (gone) gone->Close();
      };
    }
    // Padding runs on a streaming upload's answer, so that a long upload's response is never
    // silent; it stops at the first write after the exchange ended.
    static Task<void> Pad(std::shared_ptr<Shared> shared, std::shared_ptr<AttachedBody> upload, net::ConnPtr answer) {
      asio::steady_timer timer(answer->GetExecutor());
      for (;;) {
        auto padding = shared->config.RandomPadding();
        // Padding is drawn anew each round, and an empty draw ends the task for good, so a setting
        // of "0" sends none.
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
  auto shared = std::make_shared<Shared>();
  shared->config = std::move(config);
  shared->max_post = static_cast<uint64_t>(post->max);
  shared->padding_secs = *secs;
  shared->handle = std::move(handle);
  std::string base = shared->config.BasePath();
  Handling out;
  // Tests the prefix only. Host, mode and the segments are judged later by RouteOf, so a request
  // under the base path that fits no form gets this handler's 404.
  out.route = [base](const http::Request& r) {
    return std::string_view(r.target).substr(0, r.target.find('?')).starts_with(base);
  };
  out.handler = [shared, base](http::Request request,
                                          std::shared_ptr<http::StreamResponder> responder) -> Task<void> {
    // A plain lambda over a coroutine function: g++ 12 fails on a coroutine lambda inside this one.
    auto answer = [&responder](unsigned status, std::string text) {
      // The lambda refers to the handler's own responder, which is fine because each answer is
      // awaited before the handler ends; AnswerText receives its own copy of the pointer.
      return AnswerText(responder, status, std::move(text));
    };
    const Config& config = shared->config;
    const Route route = RouteOf(config, base, request);
    http::Response ok = OkHead();
    switch (route.kind) {
      case Route::kNotFound:
        co_return co_await answer(404, "404 page not found");
      case Route::kStreamOne: {
        // The head is flushed before the handler starts, so the client sees its status even if the
        // handler first waits for data from it.
        if (responder->Respond(ok)) co_return;
        if (co_await responder->Flush()) co_return;
        auto body = responder->Body();
        co_await shared->handle(body);
        body->Close();
        co_return;
      }
      case Route::kDownload: {
        // The queue may already exist: over HTTP/1.1 an early packet can have opened it, and its
        // data is then waiting for this reader.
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
        // Either side may finish first. If the handler does, Run closes the connection, and
        // closing the body ends this wait; if the client leaves, the Close below wakes the handler
        // through the queue. The second Close does nothing.
        co_await responder->Gone();
        conn->Close();
        co_return;
      }
      case Route::kStreamUpload: {
        auto queue = shared->Find(route.session);
        if (!queue) co_return co_await answer(400, "unknown xhttp session");
        auto body = std::make_shared<AttachedBody>(responder->Body());
        // Attaching comes before Respond because a refusal needs a 500, which is impossible once
        // the success head has been given.
        if (Error err = queue->Attach(body)) co_return co_await answer(500, err.Message());
        if (!config.no_sse_header) ok.headers.Add("Content-Type", "text/event-stream");
        if (responder->Respond(ok)) co_return;
        // A maximum of zero switches padding off; with no pause between rounds the task would
        // write without rest.
        if (!request.headers.Get("Referer").value_or("").empty() && shared->padding_secs.max > 0) {
          common::runtime::Spawn(body->GetExecutor(), Shared::Pad(shared, body, responder->Body()), "xhttp upload padding");
        }
        // The body is read by the session's handler through the queue, not here. This wait only
        // keeps the exchange open until the queue closes the body.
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
          // An early exit for honest lengths. A value that does not parse leaves declared at 0,
          // and the count of received bytes in the loop below enforces the limit in any case.
          uint64_t declared = 0;
          std::from_chars(length->data(), length->data() + length->size(), declared);
          if (declared > shared->max_post) co_return co_await answer(413, "body too large");
        }
        std::string data;
        auto body = responder->Body();
        std::vector<std::byte> buf(16 * 1024);
        for (;;) {
          auto r = co_await body->Read(buf);
          // Bytes are appended before the error is looked at, because the last read may bring data
          // together with end of file.
          data.append(reinterpret_cast<const char*>(buf.data()), r.n);
          if (data.size() > shared->max_post) co_return co_await answer(413, "body too large");
          if (r.err) {
            if (!r.err.IsEOF()) co_return co_await answer(400, r.err.Message());
            break;
          }
        }
        // Must be taken before data is moved into the queue.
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
    // The exchange has to be in place first, since BodyConn's constructor wraps it. State owns the
    // body, so the body refers back only weakly; a strong pointer would form a cycle and neither
    // would be freed.
    state_->body = std::make_shared<BodyConn>(state_);
  }
  // Only records the head, and a second call is refused. Nothing is sent until Send runs.
  Error Respond(const http::Response& head) override {
    if (state_->head) return Error::New("http: response already started");
    state_->head = head;
    return {};
  }
  void SetTrailers(http::Fields) override {}
  net::ConnPtr Body() override { return state_->body; }
  // Ends when the body is closed or when Watch sees the exchange finish, whichever comes first.
  Task<void> Gone() override { co_await state_->closed.Wait(); }
  Task<Error> Flush() override { return Send(state_); }
  // Ends Gone once the exchange itself is over.
  static Task<void> Watch(http::H3ExchangePtr exchange, std::weak_ptr<H3Responder> responder) {
    co_await exchange->Gone();
    // The weak pointer lets the responder go as soon as its handler is done, even while this task
    // still waits.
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
  // Flush and the body's writes all come through here. The lock makes one of them send the head
  // while the others wait, so no body byte can overtake it. Before Respond has been called this
  // does nothing and returns no error.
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

// The options are touched only after the settings have been accepted, so on an error they remain
// as they were.
Error Serve(http::ServerOptions& options, Config config, std::function<Task<void>(net::ConnPtr)> handle) {
  auto handling = MakeHandling(std::move(config), std::move(handle));
  if (!handling) return handling.error();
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
    // Kept here as well as given to the handler, so that the flush after it can still send a head
    // that was recorded but not sent, as happens for a packet's empty answer.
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
