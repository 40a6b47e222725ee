#include "transport/mux/session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/net/errors.hpp"
#include "common/net/gather_write.hpp"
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
// Closed streams still drained for their peer; beyond it a close resets the stream instead.
constexpr size_t kMaxDraining = 4096;

// The I/O thread behind an executor (an io_context's, or a strand of one), else null.
const asio::io_context* ContextOf(const Executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoEx>()) return &io->context();
  if (const auto* strand = ex.target<asio::strand<IoEx>>()) return &strand->get_inner_executor().context();
  return nullptr;
}

// `ex`, unless it runs on the session's thread: then another I/O thread's. The session's thread
// reads and writes the carrier for every stream; a stream's own copies and the connection it is
// relayed to go elsewhere when there is an elsewhere.
Executor StreamExecutor(Executor ex, const Executor& session) {
  const asio::io_context* own = ContextOf(session);
  if (own == nullptr) return ex;
  for (size_t i = 0; ContextOf(ex) == own && i < common::runtime::IoThreads(); ++i) {
    ex = common::runtime::IoExecutor();
  }
  return ex;
}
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
      send_initial_(codec_->InitialWindow()),
      frame_size_(codec_->DataHeaderSize() + codec_->MaxFrame()) {}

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
    forgotten_.fetch_add(1, std::memory_order_acq_rel);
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

std::unique_ptr<std::byte[]> Session::TakeFrame(size_t size) {
  if (size <= frame_size_) {
    size = frame_size_;
    std::lock_guard lock(frames_mu_);
    if (!free_frames_.empty()) {
      auto f = std::move(free_frames_.back());
      free_frames_.pop_back();
      return f;
    }
  }
  // Left uninitialised: a frame is written before it is sent.
  return std::unique_ptr<std::byte[]>(new std::byte[size]);
}

void Session::GiveFrames(std::vector<std::unique_ptr<std::byte[]>>& frames) {
  // As many as a full outgoing buffer holds, and one in hand for each of a few writers.
  const size_t keep = options_.send_buffer / frame_size_ + 16;
  {
    std::lock_guard lock(frames_mu_);
    while (!frames.empty() && free_frames_.size() < keep) {
      free_frames_.push_back(std::move(frames.back()));
      frames.pop_back();
    }
  }
  frames.clear();
}

bool Session::EnqueueOwned(std::unique_ptr<std::byte[]> frame, size_t size, size_t capacity) {
  bool wake = false;
  {
    std::lock_guard lock(out_.Lock());
    if (dead_.load(std::memory_order_acquire)) return false;
    wake = pending_size_.load(std::memory_order_relaxed) == 0;
    out_pieces_.push_back({std::move(frame), 0, size, capacity});
    owned_size_ += size;
    pending_size_.store(pending_.size() + owned_size_, std::memory_order_release);
  }
  if (wake) out_.ReleaseAll();
  return true;
}

bool Session::WaitRoom(StreamPtr s) {
  std::lock_guard lock(out_.Lock());
  if (dead_.load(std::memory_order_acquire)) return true;
  if (pending_.size() + owned_size_ < options_.send_buffer) return false;
  if (std::find(room_waiters_.begin(), room_waiters_.end(), s) == room_waiters_.end()) {
    room_waiters_.push_back(std::move(s));
  }
  return true;
}

void Session::Consumed(size_t n) {
  if (n == 0 || windowed_) return;
  const size_t before = buffered_.fetch_sub(n, std::memory_order_acq_rel);
  if (before >= options_.session_buffer && before - n < options_.session_buffer) in_.ReleaseAll();
}

Task<Result<StreamPtr>> Session::Open() {
  const Executor ex = StreamExecutor(co_await asio::this_coro::executor, strand_);
  StreamPtr s;
  {
    std::lock_guard lock(mu_);
    if (dead_.load(std::memory_order_acquire)) co_return err_;
    if (peer_going_away_) co_return ErrGoingAway();
    if (ids_exhausted_) co_return Error::New("multiplex session: stream ids exhausted");
    const uint32_t id = next_id_;
    next_id_ += 2;
    if (next_id_ < id) ids_exhausted_ = true;
    s = std::make_shared<Stream>(shared_from_this(), id, ex);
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

StreamPtr Session::FindForRead(uint32_t id) {
  const uint64_t gen = forgotten_.load(std::memory_order_acquire);
  if (id == last_id_ && gen == last_gen_) {
    if (StreamPtr s = last_.lock()) return s;
  }
  StreamPtr s = Find(id);
  last_id_ = id;
  last_gen_ = gen;
  last_ = s;
  return s;
}

void Session::Forget(const Stream& stream, const RecvWindow* drain) {
  const uint32_t id = stream.id();
  // By owner, not by locking the entry: the stream may be in its destructor, and a lock taken
  // here could end up releasing the last reference to another stream under mu_.
  const std::weak_ptr<const common::net::Conn> self = stream.weak_from_this();
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end() && !it->second.owner_before(self) && !self.owner_before(it->second)) {
      streams_.erase(it);
    }
    forgotten_.fetch_add(1, std::memory_order_acq_rel);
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
  StreamPtr s = FindForRead(f.id);
  if (f.flags & kFlagSyn) {
    if (Error e = HandleOpen(f, s)) return e;
  }
  if (!s) {
    HandleUnknown(f);  // dropped, as for any stream unknown or closed here
    return {};
  }
  bool done = false;
  Error err = s->Deliver(f, done);
  if (!err && done) Forget(*s);
  if (delivered_.empty() || delivered_.back() != s) delivered_.push_back(std::move(s));
  return err;
}

void Session::WakeDelivered() {
  for (auto& s : delivered_) s->Wake();
  delivered_.clear();
}

bool Session::ClaimPeerId(uint32_t id) {
  if (id > peer_high_) {
    const uint32_t ahead = id - peer_high_;
    peer_seen_ = ahead >= kPeerIdWindow ? std::bitset<kPeerIdWindow>() : peer_seen_ << ahead;
    peer_seen_.set(0);
    peer_high_ = id;
    return true;
  }
  const uint32_t back = peer_high_ - id;
  if (back >= kPeerIdWindow || peer_seen_.test(back)) return false;
  peer_seen_.set(back);
  return true;
}

Error Session::HandleOpen(const Frame& f, StreamPtr& stream) {
  // smux ignores a repeated open; a flavour that acknowledges opens treats it as a fault, whether
  // the first stream of that id still runs or has ended (its holder may still be reading it).
  if (codec_->AcknowledgesOpen() && (stream || !ClaimPeerId(f.id))) {
    return Error::Format("multiplex session: stream {} opened twice", f.id);
  }
  if (stream) return {};
  bool full;
  {
    std::lock_guard lock(accept_.Lock());
    full = accept_queue_.size() >= options_.accept_backlog;
  }
  if (full) {
    Enqueue([&](auto& out) { codec_->EncodeReset(f.id, out); });
    return {};
  }
  // Off the session's thread: the stream's user and whatever it relays to run there.
  auto s = std::make_shared<Stream>(shared_from_this(), f.id, StreamExecutor(common::runtime::IoExecutor(), strand_));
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

Task<void> Session::WriteLoop(SessionPtr self) {
  Session& s = *self;
  std::vector<std::byte> batch;
  std::vector<OutPiece> pieces;
  std::vector<std::unique_ptr<std::byte[]>> sent_frames;
  std::vector<StreamPtr> room;
  std::array<net::ConstBytes, net::kMaxGatherPieces> iov;
  for (;;) {
    {
      std::lock_guard lock(s.out_.Lock());
      if (s.dead_.load(std::memory_order_acquire)) break;
      batch.swap(s.pending_);
      pieces.swap(s.out_pieces_);
      s.owned_size_ = 0;
      s.pending_size_.store(0, std::memory_order_release);
      room.swap(s.room_waiters_);
    }
    for (auto& st : room) st->Wake();
    room.clear();
    if (pieces.empty()) {
      // Parks only when nothing gathered during the last write: a wait that is ready at once
      // still costs a trip through the executor.
      const bool woken = co_await s.out_.Park(
          [&s] { return !s.out_pieces_.empty() || s.dead_.load(std::memory_order_acquire); });
      if (!woken) break;
      continue;
    }
    // The frames of this turn, in order, in as few carrier writes as the gather allows.
    Error err;
    for (size_t at = 0; at < pieces.size() && !err;) {
      size_t n = 0;
      for (; at < pieces.size() && n < iov.size(); ++at, ++n) {
        const OutPiece& p = pieces[at];
        const std::byte* base = p.owned ? p.owned.get() : batch.data();
        iov[n] = net::ConstBytes(base + p.begin, p.end - p.begin);
      }
      err = (co_await net::WriteGathered(*s.carrier_, std::span(iov.data(), n), &s.joined_)).err;
    }
    batch.clear();
    for (OutPiece& p : pieces) {
      // Only buffers of the common size come back (a larger one was made for its frame alone).
      if (p.owned && p.capacity == s.frame_size_) sent_frames.push_back(std::move(p.owned));
    }
    pieces.clear();
    s.GiveFrames(sent_frames);
    if (err) {
      s.Fail(Error::Wrap("multiplex session: write", err));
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

}  // namespace ferrox::transport::mux
