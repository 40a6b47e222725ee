#include "transport/ws/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/buffer.hpp"
#include "common/net/gather_write.hpp"
#include "common/net/socket_beneath.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/websocket.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/fastrand.hpp"
#include "transport/ws/frame.hpp"

namespace ferrox::transport::ws {
namespace {

// Writes larger than this go out as several frames, so that a peer with a frame limit of a
// few MiB never sees one over it.
constexpr size_t kMaxWriteFrame = 1 << 20;
// Reads of the connection beneath: the first size, and the most a socket read takes at once.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxReadChunk = 256 * 1024;

constexpr std::string_view kWriteShutText = "websocket: the stream is closed for writing";
// How long a server's connection stays open after its last frame while the client has not ended.
constexpr auto kServerLinger = std::chrono::seconds(2);

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class WebsocketConn final : public net::WrapperConn {
 public:
  WebsocketConn(net::ConnPtr inner, bool server, uint64_t max_payload)
      : WrapperConn(std::move(inner)), server_(server), decoder_(server, max_payload) {}
  ~WebsocketConn() override { inner_->Close(); }

  // Fills as much of `buf` as the bytes at hand allow: frames already received are unmasked as
  // they are copied in, one after another. Waits only for a frame begun or, with nothing at hand,
  // for the connection. Where reading the connection is reading a kernel socket, the socket is
  // read directly, all it holds at once; elsewhere the rest of a frame whose payload is still
  // coming is read straight into `buf` and unmasked there.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, Error::Closed()};
    if (buf.empty()) co_return IoResult{};
    size_t got = 0;
    for (;;) {
      auto ev = decoder_.NextInto(buf.subspan(got));
      // A fault is final: the bytes before it go out first, the next read reports it.
      if (!ev) co_return got > 0 ? IoResult{got, {}} : IoResult{0, ev.error()};
      if (ev->kind == FrameDecoder::Event::kData) {
        got += ev->data.size();
        if (got == buf.size()) co_return IoResult{got, {}};
        continue;
      }
      if (ev->kind == FrameDecoder::Event::kControl) {
        if (Error err = co_await Control(*ev)) co_return got > 0 ? IoResult{got, {}} : IoResult{0, err};
        continue;
      }
      if (read_err_) co_return got > 0 ? IoResult{got, {}} : IoResult{0, read_err_};
      net::ConnPtr hold;
      net::Skipped skipped;
      net::StreamSocket* socket = read_deadline_.load(std::memory_order_relaxed) ? nullptr : net::SocketBeneath(*inner_, true, hold, skipped);
      const uint64_t direct = socket ? 0 : decoder_.DirectPayload();
      if (direct > 0) {
        auto into = buf.subspan(got);
        into = into.first(static_cast<size_t>(std::min<uint64_t>(direct, into.size())));
        auto r = co_await inner_->Read(into);
        decoder_.TakeDirect(into.first(r.n));
        got += r.n;
        // A passed deadline ends this read only; the next one meets it again.
        if (r.err && !r.err.IsTimeout()) {
          read_err_ = r.err.IsEOF() && !decoder_.Idle() ? Error::UnexpectedEOF() : r.err;
        }
        if (got > 0) co_return IoResult{got, {}};
        co_return IoResult{0, read_err_ ? read_err_ : r.err};
      }
      if (got > 0) co_return IoResult{got, {}};
      IoResult r;
      if (socket) {
        r = co_await Receive(*socket, skipped);
      } else {
        auto room = decoder_.Room(kReadChunk);
        r = co_await inner_->Read(room);
        decoder_.Received(r.n);
      }
      if (r.err && r.err.IsTimeout()) {
        // A passed deadline ends this read only: the decoder keeps every partial frame, and a
        // caller that moves the deadline reads on where this read stopped.
        if (r.n == 0) co_return IoResult{0, r.err};
      } else if (r.err) {
        read_err_ = r.err.IsEOF() && (!decoder_.Idle()) ? Error::UnexpectedEOF() : r.err;
        if (r.n == 0) co_return IoResult{0, read_err_};
      }
    }
  }

  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (Error err = WriteRefused()) co_return IoResult{0, err};
    co_return co_await common::net::WriteInPieces(data, kMaxWriteFrame,
                                                  [this](auto part) { return SendFrame(kOpBinary, part); });
  }
  using Conn::Write;

  Task<Error> WriteBuffer(common::buf::Buffer& buffer) override {
    size_t n = buffer.Len();
    bool masked = !server_;
    size_t header = FrameHeaderSize(n, masked);
    if (n > kMaxWriteFrame || buffer.FrontHeadroom() < header) co_return co_await Conn::WriteBuffer(buffer);
    if (Error err = WriteRefused()) {
      buffer.Release();
      co_return err;
    }
    uint32_t key = MaskKey();
    if (masked) common::net::MaskWebSocket(key, buffer.Bytes());
    PutFrameHeader(buffer.ExtendHeader(header), kOpBinary, n, masked, key);
    auto guard = co_await write_mu_.ScopedLock();
    co_return co_await inner_->WriteBuffer(buffer);
  }

  Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    // Say goodbye with a close frame when no frame is being written, then end the connection.
    if (!write_mu_.TryLock()) return inner_->Close();
    auto self = std::static_pointer_cast<WebsocketConn>(shared_from_this());
    auto bye = [](std::shared_ptr<WebsocketConn> self) -> Task<void> {
      std::byte frame[kMaxFrameHeader + 2];
      const std::byte code[2] = {std::byte{0x03}, std::byte{0xE8}};
      size_t n = self->Frame(frame, kOpClose, code);
      self->inner_->SetWriteDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
      co_await self->inner_->Write(std::span<const std::byte>(frame, n));
      self->write_mu_.Unlock();
      self->inner_->Close();
    };
    common::runtime::Spawn(inner_->GetExecutor(), bye(std::move(self)), "websocket close");
    return {};
  }

  // A client's room: a pooled array with space for the longest header in front, so that the
  // commit masks the payload where the copy read it and sends header and payload as one piece.
  // A server's frames go out gathered from the caller's bytes already, so it offers none.
  bool OffersWriteRoom() const override { return !server_; }
  Task<WriteRoomResult> WriteRoom(size_t max) override {
    if (Error err = WriteRefused()) co_return WriteRoomResult{{}, err};
    const size_t n = std::clamp<size_t>(max, 1, kMaxWriteFrame);
    room_ = common::buf::PooledBuffer::Get(kMaxFrameHeader + n);
    co_return WriteRoomResult{room_.span().subspan(kMaxFrameHeader, n), {}};
  }
  Task<IoResult> CommitWrite(size_t n) override {
    common::buf::PooledBuffer frame = std::move(room_);
    if (n == 0) co_return IoResult{};
    if (!frame || n > frame.size() - kMaxFrameHeader) {
      co_return IoResult{0, Error::New("websocket: commit beyond the room handed out")};
    }
    if (Error err = WriteRefused()) co_return IoResult{0, err};
    const uint32_t key = MaskKey();
    const size_t h = FrameHeaderSize(n, true);
    const auto out = frame.span().subspan(kMaxFrameHeader - h, h + n);
    common::net::MaskWebSocket(key, out.subspan(h));
    PutFrameHeader(out, kOpBinary, n, true, key);
    auto guard = co_await write_mu_.ScopedLock();
    const net::ConstBytes pieces[] = {out};
    auto w = co_await net::WriteGathered(*inner_, pieces);
    co_return IoResult{w.err ? (w.n > h ? w.n - h : 0) : n, w.err};
  }

  // A WebSocket has no half-close. A client's end goes to the connection beneath (TLS close_notify
  // or a FIN, which our server reads as the end). A server's end waits: some clients take any end of
  // their WebSocket (a close frame, close_notify, a FIN) for a failure and drop what they have not
  // passed on yet, so the connection is closed only when the client ends first or kServerLinger
  // after the last frame. Writes fail from here on.
  Error CloseWrite() override {
    if (!server_) return Conn::CloseWrite();
    if (closed_.load(std::memory_order_acquire)) return Error::Closed();
    if (write_shut_.exchange(true, std::memory_order_acq_rel)) return {};
    std::weak_ptr<WebsocketConn> weak = std::static_pointer_cast<WebsocketConn>(shared_from_this());
    common::runtime::Spawn(inner_->GetExecutor(), CloseAfterLinger(std::move(weak)), "websocket linger");
    return {};
  }
  size_t FrontHeadroom() const override { return kMaxFrameHeader; }
  Error SetDeadline(net::Deadline d) override {
    read_deadline_.store(d != net::kNoDeadline, std::memory_order_relaxed);
    return inner_->SetDeadline(d);
  }
  Error SetReadDeadline(net::Deadline d) override {
    read_deadline_.store(d != net::kNoDeadline, std::memory_order_relaxed);
    return inner_->SetReadDeadline(d);
  }

 private:
  uint32_t MaskKey() const { return server_ ? 0 : static_cast<uint32_t>(common::utils::FastRand64() >> 32); }

  // Receives what `socket` holds into the decoder, waiting for it if there is nothing: in one call
  // up to the size of the room, which doubles (up to kMaxReadChunk) while reads fill it. The
  // decoder's array goes back whenever there is nothing to read and nothing held, so an idle
  // connection keeps none.
  Task<IoResult> Receive(net::StreamSocket& socket, const net::Skipped& skipped) {
    for (;;) {
      auto room = decoder_.Room(read_size_ / 4, read_size_);
      auto [out, sys_err] = socket.CallOnSocket(
          [&](int fd) { return net::sys::Recv(fd, room.data(), room.size()); });
      if (out > 0) {
        const auto n = static_cast<size_t>(out);
        decoder_.Received(n);
        skipped.Tell(n);
        if (n == room.size()) read_size_ = std::min(2 * read_size_, kMaxReadChunk);
        co_return IoResult{n, {}};
      }
      if (out == 0) co_return IoResult{0, Error::EOF_()};
      if (sys_err == EINTR) continue;
      if (sys_err != EAGAIN && sys_err != EWOULDBLOCK) co_return IoResult{0, net::SocketError(sys_err)};
      decoder_.Release();
      if (Error err = co_await socket.WaitReady(net::StreamSocket::Dir::kRead)) co_return IoResult{0, err};
    }
  }

  static Task<void> CloseAfterLinger(std::weak_ptr<WebsocketConn> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kServerLinger);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (auto self = weak.lock()) self->Close();
  }

  Error WriteRefused() const {
    if (closed_.load(std::memory_order_acquire)) return Error::Closed();
    return write_shut_.load(std::memory_order_acquire) ? Error::New(std::string(kWriteShutText)) : Error{};
  }

  // A small frame (control frames) assembled in `out`: header, then the payload masked for a client.
  size_t Frame(std::span<std::byte> out, uint8_t opcode, std::span<const std::byte> payload) const {
    uint32_t key = MaskKey();
    size_t n = PutFrameHeader(out, opcode, payload.size(), !server_, key);
    if (server_) {
      std::memcpy(out.data() + n, payload.data(), payload.size());
    } else {
      MaskCopy(key, out.subspan(n, payload.size()), payload);
    }
    return n + payload.size();
  }

  // One frame, one write: a server's header goes out gathered with the caller's payload; a
  // client's payload is masked as it is copied behind its header, in a pooled array.
  Task<Error> SendFrame(uint8_t opcode, std::span<const std::byte> payload) {
    auto guard = co_await write_mu_.ScopedLock();
    if (server_) {
      std::byte header[kMaxFrameHeader];
      const size_t h = PutFrameHeader(header, opcode, payload.size(), false, 0);
      const net::ConstBytes pieces[] = {std::span<const std::byte>(header, h), payload};
      co_return (co_await net::WriteGathered(*inner_, pieces)).err;
    }
    auto frame = common::buf::PooledBuffer::Get(kMaxFrameHeader + payload.size());
    const size_t n = Frame(frame.span(), opcode, payload);
    const net::ConstBytes pieces[] = {std::span<const std::byte>(frame.data(), n)};
    co_return (co_await net::WriteGathered(*inner_, pieces)).err;
  }

  Task<Error> Control(const FrameDecoder::Event& ev) {
    if (ev.opcode == kOpPing) co_return co_await SendFrame(kOpPong, AsBytes(ev.payload));
    if (ev.opcode != kOpClose) co_return Error{};
    unsigned code = 1005;
    std::string_view reason;
    if (ev.payload.size() >= 2) {
      code = (static_cast<uint8_t>(ev.payload[0]) << 8) | static_cast<uint8_t>(ev.payload[1]);
      reason = std::string_view(ev.payload).substr(2);
    }
    if (!closed_.load(std::memory_order_acquire)) {
      std::string echo = ev.payload.substr(0, 2);
      co_await SendFrame(kOpClose, AsBytes(echo));
    }
    // A normal close is the end of the stream; any other carries the peer's code and reason.
    read_err_ = code == 1000 || code == 1005 ? Error::EOF_()
                                             : Error::Format("websocket: closed by peer: {} {}", code, reason);
    co_return read_err_;
  }

  const bool server_;
  common::buf::PooledBuffer room_;  // handed out by WriteRoom until CommitWrite
  FrameDecoder decoder_;
  Error read_err_;
  common::runtime::AsyncMutex write_mu_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_shut_{false};  // a server's CloseWrite: no frame of ours follows
  size_t read_size_ = kReadChunk;  // the room of the next socket read
  std::atomic<bool> read_deadline_{false};  // one is set on this connection: reads go through inner_
};

}  // namespace

net::ConnPtr NewWebsocketConn(net::ConnPtr inner, bool server, uint64_t max_frame_payload) {
  return std::make_shared<WebsocketConn>(std::move(inner), server, max_frame_payload);
}

}  // namespace ferrox::transport::ws
