#include "transport/mux/session.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/net/errors.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

const Error& ErrSessionClosed() {
  static const Error e = Error::Sentinel("multiplex session closed", ErrorKind::kClosed);
  return e;
}
const Error& ErrStreamReset() {
  static const Error e = Error::Sentinel("multiplex stream reset by peer");
  return e;
}
const Error& ErrGoingAway() {
  static const Error e = Error::Sentinel("multiplex session going away");
  return e;
}

namespace {
// The carrier's read buffer to start with; it grows to the largest frame the codec accepts.
constexpr size_t kReadChunk = 64 * 1024;
// Closed streams still drained for their peer; beyond it a close resets the stream instead.
constexpr size_t kMaxDraining = 4096;
}  // namespace

SessionPtr Session::Start(net::ConnPtr carrier, std::unique_ptr<Codec> codec, SessionOptions options) {
  auto s = std::make_shared<Session>(Private{}, std::move(carrier), std::move(codec), options);
  common::runtime::Spawn(s->strand_, ReadLoop(s), "multiplex read");
  common::runtime::Spawn(s->strand_, WriteLoop(s), "multiplex write");
  if (options.keep_alive) {
    // Off the strand: they touch only what is safe from any thread.
    const Executor ex = s->carrier_->GetExecutor();
    common::runtime::Spawn(ex, KeepAliveLoop(s, options.keep_alive_interval), "multiplex keep-alive");
    common::runtime::Spawn(ex, TimeoutLoop(s, options.keep_alive_timeout), "multiplex keep-alive");
  }
  return s;
}

Session::Session(Private, net::ConnPtr carrier, std::unique_ptr<Codec> codec, SessionOptions options)
    : carrier_(std::move(carrier)),
      codec_(std::move(codec)),
      options_(options),
      strand_(common::runtime::MakeStrand(carrier_->GetExecutor())),
      windowed_(codec_->Windowed()),
      next_id_(options.client ? codec_->FirstClientId() : codec_->FirstClientId() + 1),
      send_initial_(codec_->InitialWindow()) {}

Session::~Session() { carrier_->Close(); }

Error Session::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

size_t Session::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

void Session::Close() { Fail(ErrSessionClosed()); }

void Session::Fail(const Error& why) {
  if (dead_.exchange(true, std::memory_order_acq_rel)) return;
  std::unordered_map<uint32_t, std::weak_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    err_ = why;
    streams.swap(streams_);
  }
  carrier_->Close();
  for (auto& [id, weak] : streams) {
    if (auto s = weak.lock()) s->Abort(why);
  }
  std::deque<StreamPtr> unaccepted;
  {
    std::lock_guard lock(accept_.Lock());
    unaccepted.swap(accept_queue_);
  }
  accept_.ReleaseAll();
  std::vector<StreamPtr> room;
  {
    std::lock_guard lock(out_.Lock());
    room.swap(room_waiters_);
  }
  for (auto& s : room) s->Wake();
  out_.ReleaseAll();
  in_.ReleaseAll();
}

template <typename Encode>
bool Session::Enqueue(Encode encode) {
  bool wake = false;
  {
    std::lock_guard lock(out_.Lock());
    if (dead_.load(std::memory_order_acquire)) return false;
    const bool was_empty = pending_.empty();
    encode(pending_);
    wake = was_empty && !pending_.empty();
    pending_size_.store(pending_.size(), std::memory_order_release);
  }
  if (wake) out_.ReleaseAll();
  return true;
}

void Session::WaitRoom(StreamPtr s) {
  std::lock_guard lock(out_.Lock());
  if (std::find(room_waiters_.begin(), room_waiters_.end(), s) == room_waiters_.end()) {
    room_waiters_.push_back(std::move(s));
  }
}

void Session::Consumed(size_t n) {
  if (n == 0 || windowed_) return;
  const size_t before = buffered_.fetch_sub(n, std::memory_order_acq_rel);
  if (before >= options_.session_buffer && before - n < options_.session_buffer) in_.ReleaseAll();
}

Task<Result<StreamPtr>> Session::Open() {
  StreamPtr s;
  {
    std::lock_guard lock(mu_);
    if (dead_.load(std::memory_order_acquire)) co_return err_;
    if (peer_going_away_) co_return ErrGoingAway();
    if (ids_exhausted_) co_return Error::New("multiplex session: stream ids exhausted");
    const uint32_t id = next_id_;
    next_id_ += 2;
    if (next_id_ < id) ids_exhausted_ = true;
    s = std::make_shared<Stream>(shared_from_this(), id);
    streams_[id] = s;
  }
  if (!Enqueue([&](auto& out) { codec_->EncodeOpen(s->id(), out); })) co_return Err();
  co_return s;
}

Task<Result<StreamPtr>> Session::Accept() {
  for (;;) {
    {
      std::lock_guard lock(accept_.Lock());
      if (!accept_queue_.empty()) {
        StreamPtr s = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        co_return s;
      }
    }
    if (dead_.load(std::memory_order_acquire)) co_return Err();
    const bool woken = co_await accept_.Park(
        [this] { return !accept_queue_.empty() || dead_.load(std::memory_order_acquire); });
    if (!woken) co_return Error::Canceled();
  }
}

void Session::ApplyInitialWindow(uint32_t window) {
  std::vector<StreamPtr> moved;
  {
    std::lock_guard lock(mu_);
    // The change applies to what every open stream may still send, up or down (even below zero).
    const uint32_t delta = window - send_initial_.exchange(window, std::memory_order_acq_rel);
    for (auto& [id, weak] : streams_) {
      if (auto s = weak.lock()) {
        std::lock_guard stream_lock(s->mu());
        s->send_limit_ += delta;
        moved.push_back(std::move(s));
      }
    }
  }
  for (auto& s : moved) s->Wake();
}

StreamPtr Session::Find(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.lock();
}

void Session::Forget(uint32_t id, const RecvWindow* drain) {
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    streams_.erase(id);
    if (drain) {
      if (draining_.size() < kMaxDraining) {
        draining_[id] = *drain;
      } else {
        refused = true;
      }
    }
  }
  if (refused) Enqueue([&](auto& out) { codec_->EncodeReset(id, out); });
}

void Session::HandleUnknown(const Frame& f) {
  std::lock_guard lock(mu_);
  auto it = draining_.find(f.id);
  if (it == draining_.end()) return;
  if (!f.payload.empty()) {
    it->second.read += static_cast<uint32_t>(f.payload.size());
    Enqueue([&](auto& out) { codec_->MaybeGrant(f.id, it->second, out); });
  }
  if (f.flags & (kFlagFin | kFlagRst)) draining_.erase(it);
}

Error Session::Handle(const Frame& f) {
  switch (f.kind) {
    case FrameKind::kNop:
    case FrameKind::kPingAck:
      return {};
    case FrameKind::kPing:
      // A peer that pings without reading our answers must not grow the outgoing buffer.
      if (HasRoom()) Enqueue([&](auto& out) { codec_->EncodePingAck(f.value, out); });
      return {};
    case FrameKind::kSettings:
      if (f.window_form == WindowForm::kAbsolute) ApplyInitialWindow(f.window);
      if (HasRoom()) Enqueue([&](auto& out) { codec_->EncodeSettingsAck(out); });
      return {};
    case FrameKind::kGoAway:
      if (f.value != 0) return Error::Format("multiplex session: peer went away with error code {}", f.value);
      {
        std::lock_guard lock(mu_);
        peer_going_away_ = true;
      }
      return {};
    case FrameKind::kStream:
      break;
  }
  StreamPtr s = Find(f.id);
  if (f.flags & kFlagSyn) {
    if (Error e = HandleOpen(f, s)) return e;
  }
  if (!s) {
    HandleUnknown(f);  // dropped, as for any stream unknown or closed here
    return {};
  }
  Error err = s->Deliver(f);
  if (!err && s->Done()) Forget(f.id);
  return err;
}

Error Session::HandleOpen(const Frame& f, StreamPtr& stream) {
  if (stream) {
    // smux ignores a repeated open; a flavour that acknowledges opens treats it as a fault.
    if (codec_->AcknowledgesOpen()) return Error::Format("multiplex session: stream {} opened twice", f.id);
    return {};
  }
  bool full;
  {
    std::lock_guard lock(accept_.Lock());
    full = accept_queue_.size() >= options_.accept_backlog;
  }
  if (full) {
    Enqueue([&](auto& out) { codec_->EncodeReset(f.id, out); });
    return {};
  }
  auto s = std::make_shared<Stream>(shared_from_this(), f.id);
  {
    std::lock_guard lock(mu_);
    if (dead_.load(std::memory_order_acquire)) return {};
    streams_[f.id] = s;
  }
  // Acknowledged at once rather than when the application accepts: a peer gives up on a stream
  // whose acknowledgement is late.
  Enqueue([&](auto& out) { codec_->EncodeAccept(f.id, out); });
  {
    std::lock_guard lock(accept_.Lock());
    accept_queue_.push_back(s);
  }
  accept_.ReleaseAll();
  stream = std::move(s);
  return {};
}

Task<void> Session::ReadLoop(SessionPtr self) {
  Session& s = *self;
  std::vector<std::byte> buf(kReadChunk);
  size_t off = 0;
  size_t have = 0;
  Error read_err;
  for (;;) {
    const DecodeResult r = s.codec_->Decode(std::span<const std::byte>(buf.data() + off, have - off));
    if (r.status == DecodeResult::kFrame) {
      s.heard_.store(true, std::memory_order_release);
      if (Error e = s.Handle(r.frame)) {
        s.Fail(e);
        co_return;
      }
      off += r.consumed;
      continue;
    }
    if (r.status == DecodeResult::kError) {
      s.Fail(r.err);
      co_return;
    }
    if (read_err) {
      // The carrier's end is never a clean end for the streams inside it.
      s.Fail(Error::Wrap("multiplex session: read", read_err.IsEOF() ? Error::UnexpectedEOF() : read_err));
      co_return;
    }
    if (s.dead_.load(std::memory_order_acquire)) co_return;
    if (off > 0) {
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
      off = 0;
    }
    if (buf.size() < r.need) buf.resize(r.need);
    if (!s.windowed_ && s.buffered_.load(std::memory_order_acquire) >= s.options_.session_buffer) {
      s.reader_paused_.store(true, std::memory_order_release);
      const bool woken = co_await s.in_.Park([&s] {
        return s.buffered_.load(std::memory_order_acquire) < s.options_.session_buffer ||
               s.dead_.load(std::memory_order_acquire);
      });
      s.reader_paused_.store(false, std::memory_order_release);
      if (!woken || s.dead_.load(std::memory_order_acquire)) co_return;
    }
    auto rr = co_await s.carrier_->Read(std::span<std::byte>(buf.data() + have, buf.size() - have));
    have += rr.n;
    read_err = rr.err;
  }
}

Task<void> Session::WriteLoop(SessionPtr self) {
  Session& s = *self;
  std::vector<std::byte> batch;
  std::vector<StreamPtr> room;
  for (;;) {
    const bool woken = co_await s.out_.Park(
        [&s] { return !s.pending_.empty() || s.dead_.load(std::memory_order_acquire); });
    {
      std::lock_guard lock(s.out_.Lock());
      if (!woken || s.dead_.load(std::memory_order_acquire)) break;
      batch.swap(s.pending_);
      s.pending_size_.store(0, std::memory_order_release);
      room.swap(s.room_waiters_);
    }
    for (auto& st : room) st->Wake();
    room.clear();
    auto r = co_await s.carrier_->Write(batch);
    batch.clear();
    if (r.err) {
      s.Fail(Error::Wrap("multiplex session: write", r.err));
      break;
    }
  }
}

Task<void> Session::KeepAliveLoop(std::weak_ptr<Session> weak, Duration interval) {
  for (uint32_t n = 0;; ++n) {
    co_await SleepFor(interval);
    auto s = weak.lock();
    if (!s || s->IsClosed()) co_return;
    s->Enqueue([&](auto& out) { s->codec_->EncodeKeepAlive(n, out); });
  }
}

Task<void> Session::TimeoutLoop(std::weak_ptr<Session> weak, Duration timeout) {
  for (;;) {
    co_await SleepFor(timeout);
    auto s = weak.lock();
    if (!s || s->IsClosed()) co_return;
    if (!s->heard_.exchange(false, std::memory_order_acq_rel) && !s->reader_paused_.load(std::memory_order_acquire)) {
      s->Fail(Error::New("multiplex session: keep-alive timeout", ErrorKind::kTimeout));
      co_return;
    }
  }
}

// ---- Stream ----

Stream::Stream(SessionPtr session, uint32_t id)
    : session_(std::move(session)),
      id_(id),
      read_deadline_(session_->executor()),
      write_deadline_(session_->executor()) {
  send_limit_ = session_->send_initial_.load(std::memory_order_acquire);
  recv_.granted = session_->codec().InitialWindow();
}

Stream::~Stream() { Close(); }

Error Stream::ReadBlockedBy() const {
  if (closed_) return net::ErrClosedPipe();
  if (reset_) return ErrStreamReset();
  if (fin_received_) return Error::EOF_();
  if (err_) return err_;
  if (read_deadline_.Expired()) return Error::Timeout();
  return {};
}

Error Stream::WriteBlockedBy() const {
  if (closed_ || fin_sent_) return net::ErrClosedPipe();
  if (reset_) return ErrStreamReset();
  if (err_) return err_;
  // Without half-close the peer's FIN means it reads no more either.
  if (fin_received_ && !session_->codec().HalfClose()) return net::ErrClosedPipe();
  if (write_deadline_.Expired()) return Error::Timeout();
  return {};
}

bool Stream::Done() {
  std::lock_guard lock(mu());
  return reset_ || (fin_received_ && (fin_sent_ || closed_));
}

Task<IoResult> Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  const Codec& codec = session_->codec();
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lock(mu());
      if (closed_) co_return IoResult{0, net::ErrClosedPipe()};
      if (Unread() > 0) {
        n = std::min(buf.size(), Unread());
        std::memcpy(buf.data(), rx_.data() + head_, n);
        head_ += n;
        if (head_ == rx_.size()) {
          rx_.clear();
          head_ = 0;
        }
        recv_.read += n;
        if (session_->windowed_) {
          session_->Enqueue([&](auto& out) { codec.MaybeGrant(id_, recv_, out); });
        }
      } else if (Error e = ReadBlockedBy()) {
        co_return IoResult{0, e};
      }
    }
    if (n > 0) {
      session_->Consumed(n);
      co_return IoResult{n, {}};
    }
    const bool woken = co_await w_.Park([this] { return Unread() > 0 || ReadBlockedBy(); });
    if (!woken) co_return IoResult{0, Error::Canceled()};
  }
}

Task<IoResult> Stream::Write(std::span<const std::byte> data) {
  const Codec& codec = session_->codec();
  const bool windowed = session_->windowed_;
  auto window_open = [&] { return !windowed || static_cast<int32_t>(send_limit_ - sent_) > 0; };
  size_t done = 0;
  for (;;) {
    bool need_room = false;
    {
      std::lock_guard lock(mu());
      if (Error e = WriteBlockedBy()) co_return IoResult{done, e};
      while (done < data.size() && window_open()) {
        if (!session_->HasRoom()) {
          need_room = true;
          break;
        }
        size_t n = std::min(data.size() - done, codec.MaxFrame());
        if (windowed) n = std::min<size_t>(n, static_cast<uint32_t>(send_limit_ - sent_));
        auto chunk = data.subspan(done, n);
        if (!session_->Enqueue([&](auto& out) { codec.EncodeData(id_, chunk, out); })) {
          co_return IoResult{done, session_->Err()};
        }
        sent_ += static_cast<uint32_t>(n);
        done += n;
      }
      if (done == data.size()) co_return IoResult{done, {}};
    }
    if (need_room) session_->WaitRoom(std::static_pointer_cast<Stream>(shared_from_this()));
    const bool woken = co_await w_.Park(
        [&] { return WriteBlockedBy() || (window_open() && session_->HasRoom()); });
    if (!woken) co_return IoResult{done, Error::Canceled()};
  }
}

Error Stream::Deliver(const Frame& f) {
  const Codec& codec = session_->codec();
  size_t buffered = 0;
  size_t dropped = 0;
  {
    std::lock_guard lock(mu());
    if (f.window_form == WindowForm::kAbsolute) send_limit_ = f.window;
    if (f.window_form == WindowForm::kDelta) send_limit_ += f.window;
    if (!f.payload.empty() && !closed_ && !reset_ && !fin_received_) {
      if (session_->windowed_) {
        received_ += static_cast<uint32_t>(f.payload.size());
        if (static_cast<int32_t>(received_ - recv_.granted) > 0) {
          return Error::Format("multiplex session: stream {} sent past its window", id_);
        }
      } else {
        buffered = f.payload.size();
      }
      if (head_ > 0 && head_ >= rx_.size() / 2) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(head_));
        head_ = 0;
      }
      rx_.insert(rx_.end(), f.payload.begin(), f.payload.end());
    }
    if (f.flags & kFlagFin) {
      if (fin_received_ && codec.HalfClose()) return Error::Format("multiplex session: stream {} ended twice", id_);
      fin_received_ = true;
    }
    if (f.flags & kFlagRst) {
      reset_ = true;
      dropped = Unread();
      rx_.clear();
      head_ = 0;
    }
  }
  if (buffered) session_->buffered_.fetch_add(buffered, std::memory_order_acq_rel);
  session_->Consumed(dropped);
  Wake();
  return {};
}

void Stream::Abort(const Error& why) {
  {
    std::lock_guard lock(mu());
    if (!err_) err_ = why;
  }
  Wake();
}

Error Stream::CloseWrite() {
  if (!session_->codec().HalfClose()) return Conn::CloseWrite();
  bool forget;
  {
    std::lock_guard lock(mu());
    if (closed_ || fin_sent_ || reset_) return {};
    fin_sent_ = true;
    forget = fin_received_;
    session_->Enqueue([&](auto& out) { session_->codec().EncodeFin(id_, out); });
  }
  if (forget) session_->Forget(id_);
  Wake();
  return {};
}

Error Stream::Close() {
  size_t unread;
  std::optional<RecvWindow> drain;
  {
    std::lock_guard lock(mu());
    if (closed_) return {};
    closed_ = true;
    unread = Unread();
    recv_.read += static_cast<uint32_t>(unread);  // discarded counts as consumed for the drain
    if (session_->codec().HalfClose() && !fin_received_ && !reset_ && !err_) drain = recv_;
    std::vector<std::byte>().swap(rx_);
    head_ = 0;
    if (!fin_sent_ && !reset_ && !err_) {
      fin_sent_ = true;
      session_->Enqueue([&](auto& out) { session_->codec().EncodeFin(id_, out); });
    }
  }
  // Forgotten at once: what the peer still sends is dropped.
  session_->Forget(id_, drain ? &*drain : nullptr);
  session_->Consumed(unread);
  Wake();
  return {};
}

void Stream::Reset() {
  size_t unread;
  {
    std::lock_guard lock(mu());
    if (closed_) return;
    closed_ = true;
    unread = Unread();
    std::vector<std::byte>().swap(rx_);
    head_ = 0;
    if (!reset_ && !err_) session_->Enqueue([&](auto& out) { session_->codec().EncodeReset(id_, out); });
  }
  session_->Forget(id_);
  session_->Consumed(unread);
  Wake();
}

net::Addr Stream::LocalAddr() const { return session_->carrier()->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return session_->carrier()->RemoteAddr(); }

Error Stream::SetDeadline(Deadline d) {
  SetReadDeadline(d);
  return SetWriteDeadline(d);
}
Error Stream::SetReadDeadline(Deadline d) {
  read_deadline_.Set(d, w_, shared_from_this());
  return {};
}
Error Stream::SetWriteDeadline(Deadline d) {
  write_deadline_.Set(d, w_, shared_from_this());
  return {};
}

}  // namespace ferrox::transport::mux
