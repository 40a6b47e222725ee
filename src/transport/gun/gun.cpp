/*
 * Carries byte streams as length-prefixed gRPC messages inside HTTP POST streams. On the client
 * side, Client picks a Transport by load, and the Transport opens a stream on its connector's
 * session and wraps it in a GunConn; on the server side, ServeTunnel installs a route and a
 * handler that wraps the response body in the same class. GunConn frames writes with
 * PutFrameHeader and unpacks reads with FrameDecoder, which keeps its place in a message between
 * reads. Each Transport counts its open connections, and that count drives Client's choice.
 */
#include "transport/gun/gun.hpp"

#include <cstring>

#include "common/buf/buffer.hpp"
#include "common/net/gather_write.hpp"

namespace ferrox::transport::gun {
namespace {

constexpr size_t kReadChunk = 32 * 1024;
// Writes larger than this go out as several messages, within every peer's message limit.
constexpr size_t kMaxWriteMessage = 1 << 20;
constexpr std::string_view kDefaultUserAgent = "grpc-go/1.36.0";

const Error& ErrInvalidLength() {
  static const Error e = Error::Sentinel("invalid length");
  return e;
}

// Each varint byte holds seven bits of the value: 127 takes one byte, 128 and 300 take two.
size_t VarintSize(uint64_t n) {
  size_t v = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++v;
  }
  return v;
}

class GunConn final : public net::Conn {
 public:
  GunConn(net::ConnPtr body, std::function<void()> on_close) : body_(std::move(body)), on_close_(std::move(on_close)) {}
  ~GunConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return IoResult{};
    for (;;) {
      if (uint64_t direct = decoder_.DirectPayload(); direct > 0 && !read_err_) {
        // The rest of a message goes straight into the caller's buffer.
        auto r = co_await body_->Read(buf.first(static_cast<size_t>(std::min<uint64_t>(direct, buf.size()))));
        decoder_.PayloadRead(r.n);
        // An end of input inside a message is a truncation, not a normal end. The error is kept,
        // so bytes that came with it are returned first and the next read reports it.
        if (r.err) read_err_ = r.err.IsEOF() ? Error::UnexpectedEOF() : r.err;
        if (r.n > 0) co_return IoResult{r.n, {}};
        co_return IoResult{0, read_err_};
      }
      auto ev = decoder_.Next(buf.size());
      if (!ev) co_return IoResult{0, ev.error()};
      if (!ev->need_more) {
        std::memcpy(buf.data(), ev->data.data(), ev->data.size());
        co_return IoResult{ev->data.size(), {}};
      }
      // Tested only after the decoder has run dry, so messages already buffered reach the caller
      // before the error does.
      if (read_err_) co_return IoResult{0, read_err_};
      // Between messages only a header's worth is taken: the payload after it can then go
      // straight to the caller.
      auto room = decoder_.Idle() ? decoder_.Room(kMaxFrameHeader).first(kMaxFrameHeader) : decoder_.Room(kReadChunk);
      auto r = co_await body_->Read(room);
      decoder_.Received(r.n);
      if (r.err) {
        // Only an end between messages counts as a normal end. When bytes came along with the
        // error, the loop goes round once more to decode them.
        read_err_ = r.err.IsEOF() && !decoder_.Idle() ? Error::UnexpectedEOF() : r.err;
        if (r.n == 0) co_return IoResult{0, read_err_};
      }
    }
  }

  // Each write is one message, assembled in a pooled buffer that the body takes over.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    co_return co_await common::net::WriteInPieces(data, kMaxWriteMessage, [this](auto part) -> Task<Error> {
      // The headroom lets WriteBuffer put the header in front of the payload without moving it.
      auto buffer = common::buf::Buffer::NewWithHeadroom(kMaxFrameHeader, part.size(), 0);
      buffer.Write(part);
      co_return co_await WriteBuffer(buffer);
    });
  }
  using Conn::Write;

  Task<Error> WriteBuffer(common::buf::Buffer& buffer) override {
    size_t n = buffer.Len();
    // Five bytes of prefix and one tag byte precede the varint, so 300 bytes of payload need h =
    // 8. A buffer over the message limit, or with less headroom than that, is left to the base
    // class.
    size_t h = 6 + VarintSize(n);
    if (n > kMaxWriteMessage || buffer.FrontHeadroom() < h) co_return co_await Conn::WriteBuffer(buffer);
    std::byte header[kMaxFrameHeader];
    PutFrameHeader(header, n);
    std::memcpy(buffer.ExtendHeader(h).data(), header, h);
    co_return co_await body_->WriteBuffer(buffer);
  }

  Error CloseWrite() override { return body_->CloseWrite(); }
  Error Close() override {
    // Both the owner and the destructor may call this; the exchange lets on_close_ run once, so a
    // Transport's stream count drops once per connection.
    if (closed_.exchange(true)) return {};
    Error err = body_->Close();
    if (on_close_) on_close_();
    return err;
  }
  net::Addr LocalAddr() const override { return body_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return body_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline d) override { return body_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return body_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return body_->GetExecutor(); }
  net::ConnPtr Upstream() const override { return body_; }
  size_t FrontHeadroom() const override { return kMaxFrameHeader; }

 private:
  net::ConnPtr body_;
  std::function<void()> on_close_;
  FrameDecoder decoder_;
  Error read_err_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// "abc" becomes "/abc/Tun", while a name that starts with a slash is taken as the whole path.
// Client and server both build their path here, so equal names match.
std::string ServicePath(std::string_view service_name) {
  if (service_name.empty()) service_name = "GunService";
  if (service_name.starts_with('/')) return std::string(service_name);
  return fmt::format("/{}/Tun", service_name);
}

// Writes a zero byte, a four-byte big-endian length, the tag 0x0A and the varint of n, and returns
// the header's size. The length covers tag, varint and payload: for n = 300 it is 1 + 2 + 300 =
// 303, giving 00 00 00 01 2F 0A AC 02. `out` must have room for 6 + VarintSize(n) bytes.
size_t PutFrameHeader(std::span<std::byte> out, uint64_t n) {
  size_t v = VarintSize(n);
  uint64_t rest = 1 + v + n;
  out[0] = std::byte{0};
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::byte>(rest >> (24 - 8 * i));
  out[5] = std::byte{0x0A};
  size_t at = 6;
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    out[at++] = static_cast<std::byte>(n ? b | 0x80 : b);
  } while (n);
  return at;
}

// Returns payload as a view into in_ that is already consumed, so the caller copies it before it
// asks for room again. A bad header fails the decoder for good, since the start of the next
// message can no longer be found.
Result<FrameDecoder::Event> FrameDecoder::Next(size_t max) {
  if (failed_) return failed_;
  for (;;) {
    size_t pending = in_.Size();
    if (left_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>({left_, pending, max}));
      if (n == 0) return Event{};
      Event ev{false, in_.Data().first(n)};
      in_.Consume(n);
      left_ -= n;
      return ev;
    }
    // Seven bytes are the shortest header, one with a single varint byte. Nothing is consumed
    // until the header is complete, so a partial one is parsed from its start again next time.
    if (pending < 7) return Event{};
    const auto* p = reinterpret_cast<const uint8_t*>(in_.Data().data());
    uint64_t n = 0;
    size_t v = 0;
    for (;; ++v) {
      // A 64-bit varint has at most ten bytes.
      if (v == 10) return failed_ = ErrInvalidLength();
      if (6 + v >= pending) return Event{};
      n |= uint64_t{p[6 + v] & 0x7Fu} << (7 * v);
      if (!(p[6 + v] & 0x80)) break;
    }
    // Turns the index of the last varint byte into their count. In the check below, the size limit
    // is tested before the sum, so a huge n is refused before 1 + v + n could wrap.
    ++v;
    uint64_t length = (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
    // Every field must agree: a message whose length says otherwise would leave the stream
    // misaligned for good.
    if (p[0] != 0 || p[5] != 0x0A || n > kMaxMessage || length != 1 + v + n) return failed_ = ErrInvalidLength();
    // An empty message leaves left_ at 0 and the loop goes on to the next header, so the caller
    // never sees an event with no data.
    in_.Consume(6 + v);
    left_ = n;
  }
}

net::ConnPtr NewGunConn(net::ConnPtr body, std::function<void()> on_close) {
  return std::make_shared<GunConn>(std::move(body), std::move(on_close));
}

std::shared_ptr<Transport> Transport::New(gun::Dial dial, http::TlsConfigPtr tls, Config config) {
  return std::make_shared<Transport>(Private{}, std::move(dial), std::move(tls), std::move(config));
}

Transport::Transport(Private, gun::Dial dial, http::TlsConfigPtr tls, Config config)
    : config_(std::move(config)),
      path_(ServicePath(config_.service_name)),
      connector_(std::move(dial), std::move(tls), config_.host, {.ping_interval = config_.ping_interval}) {}

Task<Result<net::ConnPtr>> Transport::Dial(context::ContextPtr ctx) {
  if (!ctx) ctx = context::Context::Background();
  auto session = co_await connector_.Session(ctx);
  if (!session) co_return session.error();
  http::Request head;
  head.method = "POST";
  head.headers.Add("content-type", "application/grpc");
  head.headers.Add("user-agent", config_.user_agent.empty() ? std::string(kDefaultUserAgent) : config_.user_agent);
  head.headers.Add("te", "trailers");
  auto channel = co_await (*session)->OpenStream(std::move(head), connector_.Tls() ? "https" : "http", config_.host, path_);
  if (!channel) co_return channel.error();
  // Counted only once the stream is open, so a failed dial leaves the count alone. The close
  // callback takes it back and, by holding `self`, keeps the transport alive as long as the
  // connection.
  streams_.fetch_add(1, std::memory_order_acq_rel);
  auto self = shared_from_this();
  co_return NewGunConn(http::detail::ReadAfterAnswer(*channel),
                       [self] { self->streams_.fetch_sub(1, std::memory_order_acq_rel); });
}

Error Transport::Close() {
  connector_.Close();
  return {};
}

Client::Client(std::function<TransportPtr()> maker, PoolLimits limits)
    : maker_(std::move(maker)), limits_(limits) {
  // With no limits set, all streams share one connection.
  if (limits_.max_connections == 0 && limits_.min_streams == 0 && limits_.max_streams == 0) limits_.max_connections = 1;
}

// Chooses the transport with the fewest streams, the earliest among equals, and reuses it at once
// if it is idle. Otherwise, with max_connections 4 and min_streams 8, another transport is made
// only when the least loaded has 8 streams and fewer than 4 exist. Without max_connections,
// max_streams 16 makes a new one once the least loaded has 16; if that is unset too, a new one is
// made whenever all are busy.
TransportPtr Client::Pick() {
  std::lock_guard lock(mu_);
  TransportPtr best;
  for (const auto& t : transports_) {
    if (!best || t->Streams() < best->Streams()) best = t;
  }
  auto fresh = [&] {
    // maker_ runs under mu_, so it must not call back into this client.
    transports_.push_back(maker_());
    return transports_.back();
  };
  if (!best) return fresh();
  size_t count = best->Streams();
  if (count == 0) return best;
  if (limits_.max_connections < 1) {
    if (limits_.max_streams > 0 && count < static_cast<size_t>(limits_.max_streams)) return best;
    return fresh();
  }
  if (transports_.size() >= static_cast<size_t>(limits_.max_connections) ||
      count < static_cast<size_t>(limits_.min_streams)) {
    return best;
  }
  return fresh();
}

// Pick has released the lock by the time the dial waits, so a slow dial does not hold up others.
Task<Result<net::ConnPtr>> Client::Dial(context::ContextPtr ctx) { co_return co_await Pick()->Dial(std::move(ctx)); }

Error Client::Close() {
  std::vector<TransportPtr> all;
  {
    std::lock_guard lock(mu_);
    // Swapping the list out lets the transports close without the lock held.
    all.swap(transports_);
  }
  for (auto& t : all) t->Close();
  return {};
}

size_t Client::Transports() {
  std::lock_guard lock(mu_);
  return transports_.size();
}

void ServeTunnel(http::ServerOptions& options, std::string service_name,
                 std::function<Task<void>(net::ConnPtr)> handle) {
  std::string path = ServicePath(service_name);
  options.h2c_upgrade = true;
  options.h2c_idle_timeout = kH2cIdleClose;
  options.stream_route = [path](const http::Request& r) {
    // The prefix test also accepts subtypes such as application/grpc+proto.
    return r.target == path && r.method == "POST" && r.headers.Get("content-type").value_or("").starts_with("application/grpc");
  };
  options.stream_handler = [handle](http::Request, std::shared_ptr<http::StreamResponder> responder) -> Task<void> {
    http::Response head;
    head.headers.Add("content-type", "application/grpc");
    if (Error err = responder->Respond(head)) co_return;
    // Set before the handler runs, so the status is in place however the tunnel ends.
    http::Fields trailers;
    trailers.Add("grpc-status", "0");
    responder->SetTrailers(std::move(trailers));
    co_await handle(NewGunConn(responder->Body()));
  };
}

}  // namespace ferrox::transport::gun
