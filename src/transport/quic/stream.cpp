#include "transport/quic/stream.hpp"
#include "transport/quic/stream_state.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrox::transport::quic {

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
        for (;;) {
          if (!s->in.empty()) {
            size_t n = 0;
            while (n < buf.size() && !s->in.empty()) {
              auto& front = s->in.front();
              const size_t take = std::min(buf.size() - n, front.size() - s->in_skip);
              std::memcpy(buf.data() + n, front.data() + s->in_skip, take);
              n += take;
              s->in_skip += take;
              if (s->in_skip == front.size()) {
                s->in.pop_front();
                s->in_skip = 0;
              }
            }
            if (!c->closed_ && !s->closed) {
              ngtcp2_conn_extend_max_stream_offset(c->conn_, s->id, n);
            }
            if (!c->closed_) {
              ngtcp2_conn_extend_max_offset(c->conn_, n);
              c->Kick();
            }
            co_return IoResult{n, Error{}};
          }
          if (s->fin_in) co_return IoResult{0, Error::EOF_()};
          if (s->read_err) co_return IoResult{0, s->read_err};
          if (Error err = co_await c->WaitOn(*s->wake_read, s->read_deadline)) co_return IoResult{0, err};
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
            const size_t n = std::min<uint64_t>(data.size() - done, limit - s->buffered);
            s->out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                                data.begin() + static_cast<std::ptrdiff_t>(done + n));
            s->buffered += n;
            done += n;
            c->Kick();
            continue;
          }
          if (Error err = co_await c->WaitOn(*s->wake_write, s->write_deadline)) co_return IoResult{done, err};
        }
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
