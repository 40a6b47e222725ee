/*
 * Drives one HTTP/2 connection with a few coroutines that share one strand. The read loop feeds
 * received bytes to nghttp2 and signals; the write loop drains what nghttp2 has queued, writes it
 * in one gathered write, and sleeps on a timer that the signal cancels. Optional ping and idle
 * loops end a dead or unused connection. All of them stop through the same closed flag, which a
 * single closing routine sets before it fails the streams and wakes the sleepers. Since the strand
 * is the only lock around the nghttp2 session and the stream map, state must be checked again
 * after each co_await.
 */
#include "component/http/h2_session.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/gather_write.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/h2_internal.hpp"

namespace ferrox::component::http::detail {

namespace {
// Turns a wait's error into a returned value instead of an exception. The loops are woken by
// cancelling their timers, so an aborted wait is normal here and its result is dropped.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 64 * 1024;

const Error& ErrForceClosed() {
  static const Error e = Error::Sentinel("http2: client connection force closed");
  return e;
}
const Error& ErrPingTimeout() {
  static const Error e = Error::Sentinel("http2: no answer to a ping; connection lost");
  return e;
}

}  // namespace

// Members are initialised in declaration order, so strand_ has to stay declared ahead of the three
// timers built on it.
H2Session::H2Session(Private, common::net::ConnPtr conn, Executor strand, bool server)
    : conn_(std::move(conn)),
      strand_(std::move(strand)),
      server_(server),
      wake_(strand_),
      idle_timer_(strand_),
      ping_timer_(strand_) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

Task<void> H2Session::Serve(common::net::ConnPtr conn, std::string already, const Handler& handler,
                            const ServerOptions& options, bool tls, Duration idle_close) {
  auto self = std::make_shared<H2Session>(Private{}, conn,
                                          common::runtime::MakeStrand(co_await asio::this_coro::executor), true);
  self->handler_ = handler;
  self->options_ = options;
  self->tls_ = tls;
  self->idle_close_ = idle_close;
  self->write_timeout_ = options.write_timeout;
  self->Setup();
  co_await self->Run(std::move(already));
}

std::shared_ptr<H2Session> H2Session::Upgraded(common::net::ConnPtr conn, Executor ex, std::string_view settings,
                                               Request request, const Handler& handler, const ServerOptions& options) {
  auto self = std::make_shared<H2Session>(Private{}, std::move(conn), common::runtime::MakeStrand(ex), true);
  self->handler_ = handler;
  self->options_ = options;
  self->idle_close_ = options.h2c_idle_timeout;
  self->write_timeout_ = options.write_timeout;
  self->Setup();
  // Stream 1 opens half-closed: the request came whole over HTTP/1.1.
  if (nghttp2_session_upgrade2(self->session_, reinterpret_cast<const uint8_t*>(settings.data()), settings.size(),
                               request.method == "HEAD", nullptr) != 0) {
    return nullptr;
  }
  request.version = kHttp2;
  request.control = nullptr;
  // Fields for the hop that upgraded are gone with it.
  for (std::string_view hop : {"connection", "upgrade", "http2-settings"}) request.headers.Del(hop);
  auto stream = NewServerStream(std::move(request));
  // Entered by hand under id 1, the stream the upgrade opens. With the map non-empty, IdleLoop
  // does not count the time until the client switches as idle.
  self->streams_[1] = stream;
  self->upgraded_ = std::move(stream);
  return self;
}

// The request of an h2c upgrade is answered once the client has sent something of HTTP/2 (its
// preface comes first): a client keeps little room for HTTP/2 bytes that arrive before it switched.
void H2Session::StartUpgraded() {
  // The move leaves upgraded_ null, so ReadLoop can call this after every feed and the request
  // still starts just once. Head and end are both reported because the body is already whole.
  if (auto stream = std::move(upgraded_)) StartRequest(1, stream, true, true);
}

// Returns when the write loop does. The other loops hold their own reference to the session and
// may finish a little later, once CloseNow has woken them.
Task<void> H2Session::Run(std::string already) {
  auto self = shared_from_this();
  common::runtime::Spawn(strand_, ReadLoop(self, std::move(already)), "h2 read loop");
  if (idle_close_ > Duration::zero()) common::runtime::Spawn(strand_, IdleLoop(self), "h2 idle close");
  // The write loop too runs on the session's strand, whatever the calling task's executor.
  co_await asio::co_spawn(strand_, WriteLoop(self), asio::use_awaitable);
}

std::shared_ptr<H2Session> H2Session::Client(common::net::ConnPtr conn, ClientLimits limits, Duration write_timeout) {
  // Taken in a statement of its own because conn is moved from on the next line.
  Executor strand = common::runtime::MakeStrand(conn->GetExecutor());
  auto self = std::make_shared<H2Session>(Private{}, std::move(conn), strand, false);
  self->limits_ = limits;
  self->write_timeout_ = write_timeout;
  self->Setup();
  common::runtime::Spawn(strand, self->ReadLoop(self, {}), "h2 read loop");
  common::runtime::Spawn(strand, self->WriteLoop(self), "h2 write loop");
  if (limits.ping_interval > Duration::zero()) common::runtime::Spawn(strand, self->PingLoop(self), "h2 ping loop");
  return self;
}

// ReadLoop asks again before each read, as the answer changes with the streams. A server past its
// first read gets idle_timeout with no stream open and body_timeout with one, but no deadline at
// all while a channel is open.
common::net::Deadline H2Session::ReadDeadline() const {
  if (!server_) return common::net::kNoDeadline;       // the requests' own contexts bound a client's waits
  if (channels_ > 0) return common::net::kNoDeadline;  // a stream may rest as long as its owner likes
  if (first_read_) return common::net::DeadlineAfter(options_.header_timeout);
  return common::net::DeadlineAfter(streams_.empty() ? options_.idle_timeout : options_.body_timeout);
}

Task<void> H2Session::ReadLoop(std::shared_ptr<H2Session> self, std::string already) {
  // These bytes leave first_read_ set, so the first read from the connection still runs under the
  // header timeout, even when the whole preface was handed over here.
  if (!already.empty()) {
    ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(already.data()), already.size());
    if (n < 0) {
      CloseNow(Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
      co_return;
    }
    StartUpgraded();
    Signal();
  }
  std::vector<uint8_t> buf(kReadChunk);
  while (!closed_.load(std::memory_order_acquire)) {
    conn_->SetReadDeadline(ReadDeadline());
    auto r = co_await conn_->Read(std::as_writable_bytes(std::span(buf)));
    // The session may have been closed while the read was suspended; whatever it returned is then
    // dropped.
    if (closed_.load(std::memory_order_acquire)) break;
    // Bytes are handled before the error, since one read may deliver both.
    if (r.n > 0) {
      first_read_ = false;
      last_read_ = std::chrono::steady_clock::now();
      ssize_t n = nghttp2_session_mem_recv(session_, buf.data(), r.n);
      if (n < 0) {
        CloseNow(Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
        break;
      }
      StartUpgraded();
      // Feeding nghttp2 can queue replies such as SETTINGS acknowledgements, but does not send
      // them; the write loop has to be woken for that.
      Signal();
    }
    if (r.err) {
      // On a server this does not close at once: the write loop first sends what nghttp2 has
      // queued, then sees the flag and closes.
      read_done_ = true;
      // Streams still waiting for a response cannot get one.
      if (!server_) CloseNow(r.err.IsEOF() ? ErrConnectionClosed() : r.err);
      Signal();
      break;
    }
  }
}

// Joins neighbouring framed bytes into one piece to save room in the gathered write. Pieces record
// offsets, not pointers, because framed_ may reallocate as it grows. Frames of 9 and 100 bytes in
// a row give one piece at offset 0 with length 109; after a channel payload, the next frame starts
// a new piece at offset 109.
void H2Session::AddFramed(const void* data, size_t n) {
  if (!pieces_.empty() && pieces_.back().data == nullptr) {
    pieces_.back().len += n;
  } else {
    pieces_.push_back({nullptr, framed_.size(), n});
  }
  framed_.append(static_cast<const char*>(data), n);
}

// Each turn gathers what nghttp2 has to send, up to a gathered write's worth of pieces, and
// writes it in one go.
Task<void> H2Session::WriteLoop(std::shared_ptr<H2Session> self) {
  // A turn stops taking frames with room left for one more DATA frame's pieces (see
  // Callbacks::SendData).
  constexpr size_t kTurnPieces = common::net::kMaxGatherPieces - 12;
  Error failure;
  while (!closed_.load(std::memory_order_acquire)) {
    framed_.clear();
    pieces_.clear();
    while (pieces_.size() < kTurnPieces) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failure = Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      AddFramed(data, static_cast<size_t>(n));
    }
    // Frames already gathered in this turn are dropped when nghttp2 fails.
    if (failure) break;
    if (!pieces_.empty()) {
      common::net::ConstBytes parts[common::net::kMaxGatherPieces];
      size_t count = 0;
      for (const Piece& p : pieces_) {
        // Offsets become pointers only now, when framed_ has stopped growing for this turn.
        const auto* at = p.data != nullptr ? p.data : reinterpret_cast<const std::byte*>(framed_.data()) + p.off;
        parts[count++] = common::net::ConstBytes(at, p.len);
      }
      conn_->SetWriteDeadline(common::net::DeadlineAfter(write_timeout_));
      auto r = co_await common::net::WriteGathered(*conn_, std::span<const common::net::ConstBytes>(parts, count));
      // Released only after the write has finished, because the parts point into these chunks and
      // into chunks still at the front of the held queues.
      held_.clear();
      held_queues_.clear();
      if (r.err) {
        failure = r.err;
        break;
      }
      // Asks nghttp2 again before sleeping: a Signal during the write found no waiter on wake_ and
      // left no trace.
      continue;
    }
    bool finished = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
    // Reached only with nothing left to send, so a GOAWAY queued before closing_ was set has been
    // written by now.
    if (closing_ || read_done_ || finished) break;
    wake_.expires_at(asio::steady_timer::time_point::max());
    // Nothing suspends between nghttp2 reporting no output and this wait, so no other task on the
    // strand can queue a frame and signal unnoticed in between.
    co_await wake_.async_wait(kAwait);
  }
  // Does nothing if the session is already closed, so an earlier reason is kept.
  CloseNow(failure ? failure : ErrConnectionClosed());
}

void H2Session::Signal() { wake_.cancel(); }

Task<void> H2Session::PingLoop(std::shared_ptr<H2Session> self) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(limits_.ping_interval);
  last_read_ = Clock::now();
  while (!closed_.load(std::memory_order_acquire)) {
    // Worked out anew after each sleep, as reads move last_read_ without touching the timer. With
    // a 30 s interval and a last read at 10 s, the loop wakes at 40 s; if bytes came at 25 s, it
    // sleeps on until 55 s.
    auto due = last_read_ + interval;
    if (Clock::now() < due) {
      ping_timer_.expires_at(due);
      co_await ping_timer_.async_wait(kAwait);
      continue;
    }
    // Counted before the PING is queued, so its answer must show as a change. Other frames
    // arriving meanwhile do not count as an answer.
    const uint64_t answered = PingsAnswered();
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    Signal();
    ping_timer_.expires_after(std::chrono::duration_cast<Clock::duration>(limits_.ping_timeout));
    // Runs for the full timeout even if the answer comes early; only CloseNow cuts it short.
    co_await ping_timer_.async_wait(kAwait);
    if (closed_.load(std::memory_order_acquire)) break;
    if (PingsAnswered() == answered) {
      CloseNow(ErrPingTimeout());
      break;
    }
  }
}

// Counted from the connection's start or its last stream's end: frames that open no stream (a
// client's PINGs) do not keep it.
Task<void> H2Session::IdleLoop(std::shared_ptr<H2Session> self) {
  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::duration_cast<Clock::duration>(idle_close_);
  idle_since_ = Clock::now();
  while (!closed_.load(std::memory_order_acquire) && !closing_) {
    if (streams_.empty() && Clock::now() >= idle_since_ + limit) {
      // The client learns that no stream was taken; the connection closes once that is written.
      GoAway();
      closing_ = true;
      Signal();
      break;
    }
    // With a stream open there is no time to wait for, so the timer is parked until StreamsGone or
    // CloseNow cancels it.
    idle_timer_.expires_at(streams_.empty() ? idle_since_ + limit : Clock::time_point::max());
    co_await idle_timer_.async_wait(kAwait);
  }
}

void H2Session::StreamsGone() {
  idle_since_ = std::chrono::steady_clock::now();
  idle_timer_.cancel();
}

void H2Session::GoAway() {
  // Callers must set closing_ after this call, not before, or no GOAWAY would be queued.
  if (closing_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  goaway_.store(true, std::memory_order_release);
  Signal();
}

void H2Session::CloseNow(const Error& why) {
  // The first caller wins; later calls return here and their reason is discarded.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  close_why_ = why;
  conn_->Close();
  if (auto below = conn_->NetConn()) below->Close();
  for (auto& [id, stream] : streams_) {
    if (stream->channel) {
      stream->channel->Change([&](H2Channel::State::Data& d) {
        d.stream_closed = true;
        // A body already received to its end stays readable without an error, and an earlier error
        // is not replaced.
        if (!d.in_end && !d.err) d.err = why;
      });
    }
    FinishStream(*stream, why);
    if (stream->abandoned) stream->abandoned->store(true, std::memory_order_release);
  }
  // closed_ is already true here, so the woken loops see it and leave.
  wake_.cancel();
  ping_timer_.cancel();
  idle_timer_.cancel();
}

void H2Session::FinishStream(H2Stream& stream, Error err) {
  // Makes a second call harmless: Shutdown and then CloseNow may both finish one stream, but
  // active_ drops once and the first error stays.
  if (server_ || stream.done) return;
  stream.done = true;
  stream.err = std::move(err);
  active_.fetch_sub(1, std::memory_order_acq_rel);
  if (stream.wake) stream.wake->cancel();
}

void H2Session::Shutdown(Duration grace) {
  auto self = shared_from_this();
  // Captures nothing and takes its state as parameters, which are kept in the coroutine frame;
  // captures would be lost with the lambda when Shutdown returns.
  auto drain = [](std::shared_ptr<H2Session> self, Duration grace) -> Task<void> {
    if (self->closed_.load(std::memory_order_acquire)) co_return;
    for (auto& [id, stream] : self->streams_) self->FinishStream(*stream, ErrForceClosed());
    self->GoAway();
    self->closing_ = true;
    self->Signal();
    asio::steady_timer timer(self->strand_, std::chrono::duration_cast<asio::steady_timer::duration>(grace));
    co_await timer.async_wait(kAwait);
    // A no-op if the write loop has already sent the GOAWAY and closed.
    self->CloseNow(ErrForceClosed());
  };
  common::runtime::Spawn(strand_, drain(self, grace), "h2 shutdown");
}

}  // namespace ferrox::component::http::detail
