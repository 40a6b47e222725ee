/*
 * Carries many independent streams over one connection as frames with a type, a stream id and a
 * length. One ReadLoop per session reads the frames and puts their data into stream queues, while
 * writers on all streams share SendFrame, whose lock keeps frames whole. Unread bytes of all
 * streams add up in buffered_, which pauses the reader at a limit until Stream::Read or a closing
 * stream gives them back through Consumed. The session's map holds the streams and each stream
 * holds the session, so streams must leave the map for either to be freed.
 */
#include "transport/sudoku/multiplex/session.hpp"

#include <algorithm>
#include <cstring>

#include "common/net/errors.hpp"
#include "common/net/read_full.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::sudoku::multiplex {

namespace {

void PutU32(std::byte* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::byte>(v);
}
uint32_t GetU32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | std::to_integer<uint32_t>(p[i]);
  return v;
}

// The reason text of a reset: surrounding blanks (space, tab, CR, LF only) removed.
std::string TrimReason(std::span<const std::byte> payload) {
  auto blank = [](std::byte b) { return b == std::byte{' '} || b == std::byte{'\t'} || b == std::byte{'\r'} || b == std::byte{'\n'}; };
  size_t begin = 0, end = payload.size();
  while (begin < end && blank(payload[begin])) ++begin;
  while (end > begin && blank(payload[end - 1])) --end;
  return std::string(reinterpret_cast<const char*>(payload.data()) + begin, end - begin);
}

}  // namespace

// ---- session ----

Session::Session(Private, common::net::ConnPtr conn, bool client) : conn_(std::move(conn)), client_(client) {}

static Result<SessionPtr> StartSession(common::net::ConnPtr conn, bool client) {
  if (!conn) return Error::New("nil conn");
  auto s = std::make_shared<Session>(Session::Private{}, std::move(conn), client);
  return s;
}

// The spawned reader holds its own reference, so dropping the returned pointer does not end the
// session; it lives on until it is closed or the connection fails.
Result<SessionPtr> Session::NewClient(common::net::ConnPtr conn) {
  auto s = TRY(StartSession(std::move(conn), true));
  common::runtime::Spawn(s->conn_->GetExecutor(), ReadLoop(s), "sudoku multiplex reader");
  return s;
}

Result<SessionPtr> Session::NewServer(common::net::ConnPtr conn) {
  auto s = TRY(StartSession(std::move(conn), false));
  common::runtime::Spawn(s->conn_->GetExecutor(), ReadLoop(s), "sudoku multiplex reader");
  return s;
}

Error Session::ClosedErr() const {
  std::lock_guard lock(mu_);
  return close_err_ ? close_err_ : common::net::ErrClosedPipe();
}

// Only the first call has an effect, and its error is the one later callers see. The flag is set
// under the same lock that empties the map, so HandleOpen, which tests it under that lock, cannot
// add a stream afterwards. Streams are closed after the lock is released, which keeps the session
// and stream locks from nesting.
void Session::CloseWithError(Error err) {
  if (!err) err = common::net::ErrClosedPipe();
  std::unordered_map<uint32_t, StreamPtr> snapshot;
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return;
    if (!close_err_) close_err_ = err;
    snapshot.swap(streams_);
    closed_.store(true, std::memory_order_release);
  }
  for (auto& [id, s] : snapshot) s->CloseNoSend(err);
  // Streams nobody accepted are dropped: each holds the session, which would otherwise never go.
  std::deque<Accepted> unaccepted;
  {
    std::lock_guard lock(accept_.Lock());
    unaccepted.swap(accept_queue_);
  }
  // Waiting acceptors and a paused reader both test IsClosed when woken, so the flag had to be set
  // before this.
  accept_.ReleaseAll();
  in_.ReleaseAll();
  conn_->Close();
}

uint32_t Session::NextID() {
  std::lock_guard lock(mu_);
  // Id 0 is refused by HandleOpen, so the counter skips it on overflow: after 0xFFFFFFFF comes 1.
  if (++next_id_ == 0) next_id_ = 1;
  return next_id_;
}

StreamPtr Session::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::Remove(uint32_t id) {
  std::lock_guard lock(mu_);
  streams_.erase(id);
}

// Wakes the reader only when this call takes the total below the limit. With a limit L, going from
// L + 10 down by 20 wakes it, while starting from L - 10 does not. `n` must have been counted by
// Enqueue before, or the unsigned total would wrap.
void Session::Consumed(size_t n) {
  const size_t before = buffered_.fetch_sub(n, std::memory_order_acq_rel);
  if (before >= kSessionBuffer && before - n < kSessionBuffer) in_.ReleaseAll();
}

Task<Error> Session::SendFrame(uint8_t type, uint32_t id, std::span<const std::byte> payload) {
  if (IsClosed()) co_return ClosedErr();
  if (payload.size() > kMaxFramePayload) co_return Error::Format("mux payload too large: {}", payload.size());
  std::array<std::byte, kFrameHeaderSize> header{};
  header[0] = static_cast<std::byte>(type);
  PutU32(header.data() + 1, id);
  PutU32(header.data() + 5, static_cast<uint32_t>(payload.size()));
  Error err;
  {
    // Held across both writes, since another stream's frame between header and payload would be
    // read as this frame's data.
    auto guard = co_await write_mu_.ScopedLock();
    // Nothing has been written yet at this point, so the session can stay open.
    if (!guard) co_return Error::Canceled();
    IoResult w = co_await conn_->Write(header);
    if (!w.err && !payload.empty()) w = co_await conn_->Write(payload);
    err = w.err;
  }
  // A failed write may have left part of a frame on the connection, after which the peer cannot
  // find the next header. The whole session ends, not just this stream.
  if (err) CloseWithError(err);
  co_return err;
}

Task<void> Session::SendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  // The results are ignored because a failed write already closes the session inside SendFrame.
  co_await SendFrame(kFrameReset, id, std::as_bytes(std::span(reason)));
  co_await SendFrame(kFrameClose, id, {});
}

Task<Result<StreamPtr>> Session::OpenStream(std::span<const uint8_t> payload) {
  if (IsClosed()) co_return ClosedErr();
  const uint32_t id = NextID();
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  {
    std::lock_guard lock(mu_);
    // The stream is registered before its open frame is sent: the peer may answer at once, and
    // ReadLoop drops data for an id it cannot find.
    streams_[id] = s;
  }
  if (Error e = co_await SendFrame(kFrameOpen, id, std::as_bytes(payload))) {
    s->CloseNoSend(e);
    Remove(id);
    co_return Error::Wrap("mux open failed", e);
  }
  // Success means only that the open frame was written. If the peer refuses, a reset arrives later
  // and shows up as an error on the stream.
  co_return s;
}

Task<Result<Session::Accepted>> Session::AcceptStream() {
  if (client_) co_return Error::New("accept is not supported on client sessions");
  for (;;) {
    {
      // The lock ends with this block, so it is not held while the coroutine waits below. Another
      // acceptor may take the stream first, hence the loop.
      std::lock_guard lock(accept_.Lock());
      if (!accept_queue_.empty()) {
        Accepted a = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        co_return a;
      }
    }
    if (IsClosed()) co_return ClosedErr();
    const bool woken = co_await accept_.Park([this] { return !accept_queue_.empty() || IsClosed(); });
    if (!woken) co_return Error::Canceled();
  }
}

// Returns the reason for refusing the stream, which ReadLoop sends back as a reset. An empty
// string means there is nothing to send, either because the stream was accepted or because the
// session has closed.
std::string Session::HandleOpen(uint32_t id, std::vector<std::byte> payload) {
  if (client_) return "unexpected open";
  if (id == 0) return "invalid stream id";
  if (Find(id)) return "stream already exists";
  {
    std::lock_guard lock(accept_.Lock());
    // The lock may be released before the push below, because ReadLoop alone adds to this queue
    // and the count cannot grow in between.
    if (accept_queue_.size() >= kAcceptBacklog) return "accept backlog full";
  }
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  {
    std::lock_guard lock(mu_);
    if (IsClosed()) return {};
    streams_[id] = s;
  }
  {
    std::lock_guard lock(accept_.Lock());
    accept_queue_.push_back(Accepted{s, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                                             reinterpret_cast<const uint8_t*>(payload.data()) + payload.size())});
  }
  accept_.ReleaseAll();
  return {};
}

Task<void> Session::ReadLoop(SessionPtr self) {
  Session& s = *self;
  std::array<std::byte, kFrameHeaderSize> header{};
  for (;;) {
    // Pausing here stops reading for every stream, so one slow consumer can hold up the others.
    // The test comes before a frame is read, so the total may pass the limit by one frame's
    // payload.
    if (s.buffered_.load(std::memory_order_acquire) >= kSessionBuffer) {
      const bool woken = co_await s.in_.Park(
          [&s] { return s.buffered_.load(std::memory_order_acquire) < kSessionBuffer || s.IsClosed(); });
      if (!woken || s.IsClosed()) co_return;
    }
    IoResult r = co_await common::net::ReadFull(*s.conn_, header);
    if (r.err) {
      s.CloseWithError(r.err);
      co_return;
    }
    const auto type = std::to_integer<uint8_t>(header[0]);
    const uint32_t id = GetU32(header.data() + 1);
    const uint32_t length = GetU32(header.data() + 5);
    // Tested before the allocation, since the peer's 32-bit field could otherwise ask for almost 4
    // GiB.
    if (length > kMaxFramePayload) {
      s.CloseWithError(Error::Format("invalid mux frame length: {}", length));
      co_return;
    }
    // The payload is read before its type or id is looked at, so a frame that is then ignored
    // still leaves the connection at the next header.
    std::vector<std::byte> payload(length);
    if (length > 0) {
      r = co_await common::net::ReadFull(*s.conn_, payload);
      if (r.err) {
        s.CloseWithError(r.err);
        co_return;
      }
    }
    switch (type) {
      case kFrameOpen:
        if (std::string refused = s.HandleOpen(id, std::move(payload)); !refused.empty()) {
          co_await s.SendReset(id, std::move(refused));
        }
        break;
      case kFrameData:
        // Data for an unknown id is dropped without an error, as frames may still be on their way
        // when a stream is removed here.
        if (auto st = s.Find(id); st && !payload.empty()) st->Enqueue(std::move(payload));
        break;
      case kFrameClose:
        if (auto st = s.Find(id)) {
          // Data already queued stays readable and the end of stream follows it. Removal only
          // drops the map's reference; whoever holds the stream keeps it.
          st->CloseNoSend(Error::EOF_());
          s.Remove(id);
        }
        break;
      case kFrameReset:
        if (auto st = s.Find(id)) {
          std::string reason = TrimReason(payload);
          st->CloseNoSend(Error::New(reason.empty() ? "reset" : std::move(reason)));
          s.Remove(id);
        }
        break;
      default:
        s.CloseWithError(Error::Format("unknown mux frame type: {}", type));
        co_return;
    }
  }
}

// ---- stream ----

Stream::Stream(SessionPtr session, uint32_t id) : session_(std::move(session)), id_(id) {}

// Gives back what was never read, so an abandoned stream does not hold the reader back for good.
// Chunks of 100 and 50 bytes with 30 already taken from the first return 150 - 30 = 120.
Stream::~Stream() {
  size_t unread = 0;
  for (const auto& c : queue_) unread += c.size();
  if (unread > 0) session_->Consumed(unread - head_off_);
}

Executor Stream::GetExecutor() const { return session_->conn_->GetExecutor(); }
common::net::Addr Stream::LocalAddr() const { return session_->conn_->LocalAddr(); }
common::net::Addr Stream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }

// Takes no lock itself; Read and Write call it while holding the lock of w_.
Error Stream::ClosedErr() const { return close_err_ ? close_err_ : common::net::ErrClosedPipe(); }

void Stream::Enqueue(std::vector<std::byte> chunk) {
  {
    std::lock_guard lock(w_.Lock());
    if (closed_) return;
    // Counted before the chunk becomes visible, so a reader cannot give bytes back ahead of this.
    // Sharing the lock with the closed_ test means nothing is charged to a stream after it closes.
    session_->buffered_.fetch_add(chunk.size(), std::memory_order_acq_rel);
    queue_.push_back(std::move(chunk));
  }
  w_.ReleaseAll();
}

// Ends the stream on this side without telling the peer. The first error is kept and the queue is
// left alone, so a reader gets the remaining data before the error.
void Stream::CloseNoSend(Error err) {
  if (!err) err = Error::EOF_();
  {
    std::lock_guard lock(w_.Lock());
    if (closed_) return;
    closed_ = true;
    if (!close_err_) close_err_ = std::move(err);
  }
  w_.ReleaseAll();
}

Task<IoResult> Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{0, {}};
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lock(w_.Lock());
      // Fills the buffer across chunks: with chunks of 5 and 10 bytes and room for 8, it takes 5
      // and then 3, and head_off_ stays at 3 in the second.
      while (n < buf.size() && !queue_.empty()) {
        auto& front = queue_.front();
        const size_t take = std::min(buf.size() - n, front.size() - head_off_);
        std::memcpy(buf.data() + n, front.data() + head_off_, take);
        n += take;
        head_off_ += take;
        if (head_off_ == front.size()) {
          queue_.pop_front();
          head_off_ = 0;
        }
      }
      // Reached with n = 0 only when the queue is empty, so the close error comes after the last
      // byte.
      if (n == 0 && closed_) co_return IoResult{0, ClosedErr()};
    }
    if (n > 0) {
      session_->Consumed(n);
      co_return IoResult{n, {}};
    }
    const bool woken = co_await w_.Park([this] { return !queue_.empty() || closed_; });
    if (!woken) co_return IoResult{0, Error::Canceled()};
  }
}

Task<IoResult> Stream::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{0, {}};
  if (session_->IsClosed()) co_return IoResult{0, session_->ClosedErr()};
  {
    std::lock_guard lock(w_.Lock());
    if (closed_) co_return IoResult{0, ClosedErr()};
  }
  size_t sent = 0;
  while (sent < data.size()) {
    const size_t n = std::min(kMaxDataFrame, data.size() - sent);
    // Each piece takes the write lock anew, so other streams can send between the pieces of a long
    // write. On failure the count covers only the frames sent in full.
    if (Error e = co_await session_->SendFrame(kFrameData, id_, data.subspan(sent, n))) co_return IoResult{sent, e};
    sent += n;
  }
  co_return IoResult{sent, {}};
}

Error Stream::Close() {
  size_t dropped = 0;
  {
    std::lock_guard lock(w_.Lock());
    // A second call, or one after the peer has closed or reset the stream, sends nothing and
    // reports success.
    if (closed_) return {};
    closed_ = true;
    if (!close_err_) close_err_ = common::net::ErrClosedPipe();
    for (const auto& c : queue_) dropped += c.size();
    // The front chunk may be partly read, and those bytes were already given back by Read.
    if (dropped > 0) dropped -= head_off_;
    queue_.clear();
    head_off_ = 0;
  }
  w_.ReleaseAll();
  // Unread data no longer holds the session's reader back.
  if (dropped > 0) session_->Consumed(dropped);
  auto session = session_;
  const uint32_t id = id_;
  // Close cannot wait, so a separate task sends the frame. Session and id are passed as parameters
  // because a coroutine keeps copies of those, while the captures of this temporary lambda would
  // be gone. Until Remove runs, late data still finds the stream and Enqueue discards it.
  common::runtime::Spawn(session->conn_->GetExecutor(),
                         [](SessionPtr s, uint32_t id) -> Task<void> {
                           co_await s->SendFrame(kFrameClose, id, {});
                           s->Remove(id);
                         }(session, id),
                         "sudoku multiplex close");
  return {};
}

}  // namespace ferrox::transport::sudoku::multiplex
