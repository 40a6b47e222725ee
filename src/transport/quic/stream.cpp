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
      s_.in.emplace_front(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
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

Task<IoResult> Stream::Write(std::span<const std::byte> data) {
  auto c = conn_;
  auto s = s_;
  co_return co_await asio::co_spawn(
      c->strand_,
      [c, s, data]() -> Task<IoResult> {
        if (!s->writable) co_return IoResult{0, Error::New("quic: stream is receive-only")};
        size_t done = 0;
        // Bytes waiting for acknowledgement are bounded by the stream window: the peer cannot
        // take more before it acknowledges some.
        const uint64_t limit = std::max<uint64_t>(c->stream_window_, 64 * 1024);
        while (done < data.size()) {
          if (s->write_err) co_return IoResult{done, s->write_err};
          if (s->fin_out) co_return IoResult{done, Error::Closed()};
          if (s->buffered < limit) {
            // Appending within a chunk's capacity leaves what ngtcp2 points at in place.
            if (s->out.empty() || s->out.back().size() == s->out.back().capacity()) s->out.push_back(c->TakeChunk());
            auto& back = s->out.back();
            const size_t n =
                std::min<uint64_t>({data.size() - done, limit - s->buffered, back.capacity() - back.size()});
            back.insert(back.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                        data.begin() + static_cast<std::ptrdiff_t>(done + n));
            s->buffered += n;
            done += n;
            continue;
          }
          c->Kick();
          s->writing = true;
          Error err = co_await c->WaitOn(*s->wake_write, s->write_deadline);
          s->writing = false;
          if (err) co_return IoResult{done, err};
        }
        c->Kick();
        co_return IoResult{done, Error{}};
      },
      asio::use_awaitable);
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
