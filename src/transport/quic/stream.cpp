#include "transport/quic/stream.hpp"
#include "transport/quic/stream_state.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrox::transport::quic {

namespace {

// A reader's buffer lent to the stream while the reader waits, taken back however the wait ends:
// bytes that landed in it go back to the front of the queue (nothing queued is older) unless the
// read returns them. (A template: the stream state's type is the connection's own.)
template <typename State>
class Lending {
 public:
  Lending(State& s, std::span<std::byte> buf) : s_(s), buf_(buf) {
    s_.lent = buf;
    s_.lent_filled = 0;
    s_.reading = true;
  }
  ~Lending() {
    if (s_.lent.empty()) return;
    if (const size_t n = Release(); n > 0) {
      std::memcpy(s_.in.emplace_front(n).data(), buf_.data(), n);
    }
  }
  Lending(const Lending&) = delete;
  Lending& operator=(const Lending&) = delete;
  // Ends the loan; the bytes it brought.
  size_t Release() {
    s_.lent = {};
    s_.reading = false;
    return std::exchange(s_.lent_filled, 0);
  }

 private:
  State& s_;
  std::span<std::byte> buf_;
};

}  // namespace

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<Connection::StreamState> state)
    : conn_(std::move(conn)), s_(std::move(state)) {}

Stream::~Stream() { Close(); }

int64_t Stream::StreamId() const { return s_->id; }

Task<IoResult> Stream::Read(std::span<std::byte> buf) {
  auto c = conn_;
  auto s = s_;
  co_return co_await asio::co_spawn(
      c->strand_,
      [c, s, buf]() -> Task<IoResult> {
        if (!s->readable) co_return IoResult{0, Error::New("quic: stream is send-only")};
        if (buf.empty()) co_return IoResult{};
        // Takes queued bytes after the `n` already in `buf`, and returns the credit for all of
        // them to the peer.
        auto take = [&c, &s, buf](size_t n) {
          while (n < buf.size() && !s->in.empty()) {
            auto& front = s->in.front();
            const size_t part = std::min(buf.size() - n, front.size() - s->in_skip);
            std::memcpy(buf.data() + n, front.data() + s->in_skip, part);
            n += part;
            s->in_skip += part;
            if (s->in_skip == front.size()) {
              c->GiveBack(std::move(front));
              s->in.pop_front();
              s->in_skip = 0;
            }
          }
          if (!c->closed_ && !s->closed) ngtcp2_conn_extend_max_stream_offset(c->conn_, s->id, n);
          if (!c->closed_) {
            ngtcp2_conn_extend_max_offset(c->conn_, n);
            c->Kick();
          }
          return n;
        };
        for (;;) {
          if (!s->in.empty()) co_return IoResult{take(0), Error{}};
          if (s->fin_in) co_return IoResult{0, Error::EOF_()};
          if (s->read_err) co_return IoResult{0, s->read_err};
          Lending lend(*s, buf);
          Error err = co_await c->WaitOn(*s->wake_read, s->read_deadline);
          // A caller that gave up on this read gets nothing: the bytes already lent go back.
          if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            co_return IoResult{0, Error::Canceled()};
          }
          if (const size_t got = lend.Release(); got > 0) co_return IoResult{take(got), Error{}};
          if (err) co_return IoResult{0, err};
        }
      },
      asio::use_awaitable);
}

namespace {

// Bytes waiting for acknowledgement are bounded by the stream window: the peer cannot take more
// before it acknowledges some.
uint64_t SendLimit(uint64_t window) { return std::max<uint64_t>(window, 64 * 1024); }

// Whether a writer may add bytes now: within the limit, and not too far ahead of what has gone
// out (bytes written a window ahead have left the cache by the time a packet copies them).
template <typename State>
bool TakesMore(const State& s, uint64_t limit) {
  return s.buffered < limit && s.buffered - s.sent < kUnsentAhead;
}

// Where a write may go on: an error once the stream takes no more.
template <typename State>
Error SendError(const State& s) {
  if (s.write_err) return s.write_err;
  if (s.fin_out) return Error::Closed();
  return {};
}

// Takes back room handed out and never committed.
template <typename State>
void DropRoom(State& s) {
  if (s.room == 0) return;
  s.out.back().resize(s.out.back().size() - std::exchange(s.room, 0));
}

// A fresh chunk rather than a tail shorter than this: a read into a sliver costs a call for little.
constexpr size_t kMinRoom = 4096;

}  // namespace

// Parks a writer until acknowledgements free some of the stream buffer (or a deadline, or the end).
Task<Error> Stream::WaitForSendSpace(Connection& c, Connection::StreamState& s) {
  c.Kick();
  s.writing = true;
  Error err = co_await c.WaitOn(*s.wake_write, s.write_deadline);
  s.writing = false;
  co_return err;
}

Task<IoResult> Stream::Write(std::span<const std::byte> data) {
  auto c = conn_;
  auto s = s_;
  co_return co_await asio::co_spawn(
      c->strand_,
      [c, s, data]() -> Task<IoResult> {
        if (!s->writable) co_return IoResult{0, Error::New("quic: stream is receive-only")};
        DropRoom(*s);
        size_t done = 0;
        const uint64_t limit = SendLimit(c->stream_window_);
        while (done < data.size()) {
          if (Error err = SendError(*s)) co_return IoResult{done, err};
          if (TakesMore(*s, limit)) {
            // Appending within a chunk's capacity leaves what ngtcp2 points at in place.
            if (s->out.empty() || s->out.back().size() == s->out.back().capacity()) s->out.push_back(c->TakeChunk());
            auto& back = s->out.back();
            const size_t n = std::min<uint64_t>(
                {data.size() - done, limit - s->buffered, kUnsentAhead - (s->buffered - s->sent),
                 back.capacity() - back.size()});
            const size_t at = back.size();
            back.resize(at + n);
            std::memcpy(back.data() + at, data.data() + done, n);
            s->buffered += n;
            done += n;
            continue;
          }
          if (Error err = co_await WaitForSendSpace(*c, *s)) co_return IoResult{done, err};
        }
        c->Kick();
        co_return IoResult{done, Error{}};
      },
      asio::use_awaitable);
}

Task<common::net::Conn::WriteRoomResult> Stream::WriteRoom(size_t max) {
  auto c = conn_;
  auto s = s_;
  co_return co_await asio::co_spawn(
      c->strand_,
      [c, s, max]() -> Task<WriteRoomResult> {
        if (!s->writable) co_return WriteRoomResult{{}, Error::New("quic: stream is receive-only")};
        DropRoom(*s);
        const uint64_t limit = SendLimit(c->stream_window_);
        for (;;) {
          if (Error err = SendError(*s)) co_return WriteRoomResult{{}, err};
          if (TakesMore(*s, limit)) break;
          if (Error err = co_await WaitForSendSpace(*c, *s)) co_return WriteRoomResult{{}, err};
        }
        if (s->out.empty() || s->out.back().capacity() - s->out.back().size() < kMinRoom) {
          s->out.push_back(c->TakeChunk());
        }
        // The room grows the last chunk within its capacity (what ngtcp2 points at stays put); the
        // sender reads no further than `buffered`, and an acknowledgement never takes this chunk.
        auto& back = s->out.back();
        const size_t at = back.size();
        s->room = std::min<uint64_t>({std::max<size_t>(max, 1), limit - s->buffered,
                                      kUnsentAhead - (s->buffered - s->sent), back.capacity() - at});
        back.resize(at + s->room);
        co_return WriteRoomResult{std::span<std::byte>(back.data() + at, s->room), Error{}};
      },
      asio::use_awaitable);
}

// Nothing waits for the commit: it runs on the connection's strand ahead of whatever is asked of
// the stream next, so a copy costs one trip there per room rather than two. Bytes committed to a
// stream that has stopped taking them meanwhile are dropped; the next write reports why.
Task<IoResult> Stream::CommitWrite(size_t n) {
  asio::dispatch(conn_->strand_, [c = conn_, s = s_, n] {
    if (s->room == 0 && n == 0) return;
    if (n > s->room) {
      // Beyond the room handed out: a writer that lost track of its bytes; the stream is unusable.
      DropRoom(*s);
      if (!s->write_err) s->write_err = Error::New("quic: commit beyond the room handed out");
      return;
    }
    const size_t kept = SendError(*s) ? 0 : n;
    auto& back = s->out.back();
    back.resize(back.size() - std::exchange(s->room, 0) + kept);
    if (back.empty()) {
      c->GiveBack(std::move(back));
      s->out.pop_back();
    }
    s->buffered += kept;
    if (kept > 0) c->Kick();
  });
  co_return IoResult{n, Error{}};
}

Error Stream::CloseWrite() {
  asio::dispatch(conn_->strand_, [c = conn_, s = s_] {
    if (s->fin_out || !s->writable) return;
    s->fin_out = true;
    c->Kick();
  });
  return {};
}

Error Stream::Close() {
  if (closed_.exchange(true)) return {};
  asio::dispatch(conn_->strand_, [c = conn_, s = s_] {
    if (!s->fin_out && s->writable) {
      s->fin_out = true;
    }
    if (!c->closed_ && !s->closed && s->readable && !s->fin_in) {
      // Nobody will read the rest: tell the peer to stop sending.
      ngtcp2_conn_shutdown_stream_read(c->conn_, 0, s->id, 0);
    }
    if (!s->read_err) s->read_err = Error::Closed();
    s->wake_read->cancel();
    s->wake_write->cancel();
    c->Kick();
  });
  return {};
}

void Stream::Reset(uint64_t app_error) {
  asio::dispatch(conn_->strand_, [c = conn_, s = s_, app_error] {
    if (!c->closed_ && !s->closed) ngtcp2_conn_shutdown_stream(c->conn_, 0, s->id, app_error);
    s->write_err = Error::Closed();
    s->read_err = Error::Closed();
    s->wake_read->cancel();
    s->wake_write->cancel();
    c->Kick();
  });
}

void Stream::StopSending(uint64_t app_error) {
  asio::dispatch(conn_->strand_, [c = conn_, s = s_, app_error] {
    if (!c->closed_ && !s->closed && s->readable && !s->fin_in) {
      ngtcp2_conn_shutdown_stream_read(c->conn_, 0, s->id, app_error);
    }
    if (!s->read_err) s->read_err = Error::Closed();
    s->wake_read->cancel();
    c->Kick();
  });
}

void Stream::ResetWrite(uint64_t app_error) {
  asio::dispatch(conn_->strand_, [c = conn_, s = s_, app_error] {
    if (!c->closed_ && !s->closed && s->writable) ngtcp2_conn_shutdown_stream_write(c->conn_, 0, s->id, app_error);
    s->write_err = Error::Closed();
    s->wake_write->cancel();
    c->Kick();
  });
}

Error Stream::SetReadDeadline(Deadline d) {
  asio::dispatch(conn_->strand_, [s = s_, d] {
    s->read_deadline = d;
    s->wake_read->cancel();
  });
  return {};
}

Error Stream::SetWriteDeadline(Deadline d) {
  asio::dispatch(conn_->strand_, [s = s_, d] {
    s->write_deadline = d;
    s->wake_write->cancel();
  });
  return {};
}

}  // namespace ferrox::transport::quic
