// The streams of a multiplexed session (session.hpp).
#include "transport/mux/session.hpp"

#include <algorithm>
#include <optional>

#include "common/net/errors.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

Stream::Stream(SessionPtr session, uint32_t id, Executor ex)
    : session_(std::move(session)),
      id_(id),
      ex_(std::move(ex)),
      read_deadline_(ex_),
      write_deadline_(ex_) {
  // Both limits are running totals, not remaining amounts: sent_ is measured against send_limit_,
  // received_ against recv_.granted.
  send_limit_ = session_->send_initial_.load(std::memory_order_acquire);
  recv_.granted = session_->codec().ReceiveWindow();
}

// Does nothing more after an explicit Close or Reset, as closed_ is set by then.
Stream::~Stream() { Close(); }

// Needs the stream's lock. The order picks the error that wins: a stream the peer has ended still
// reports EOF when the session fails later. Read takes buffered bytes before asking here, so a
// failure or an expired deadline does not hide data that already arrived.
Error Stream::ReadBlockedBy() const {
  if (closed_) return net::ErrClosedPipe();
  if (reset_) return ErrStreamReset();
  if (fin_received_) return Error::EOF_();
  if (err_) return err_;
  if (read_deadline_.Expired()) return Error::Timeout();
  return {};
}

// An empty error means only that the stream may still write; window and buffer room are checked
// separately.
Error Stream::WriteBlockedBy() const {
  if (closed_ || fin_sent_) return net::ErrClosedPipe();
  if (reset_) return ErrStreamReset();
  if (err_) return err_;
  // Without half-close the peer's FIN means it reads no more either.
  if (fin_received_ && !session_->codec().HalfClose()) return net::ErrClosedPipe();
  if (write_deadline_.Expired()) return Error::Timeout();
  return {};
}

// After the peer's FIN alone, our side may still be writing, so the stream is not done. closed_
// counts as our end too, because Close sends no FIN on a failed session.
bool Stream::IsDone() const { return reset_ || (fin_received_ && (fin_sent_ || closed_)); }

Task<IoResult> Stream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  const Codec& codec = session_->codec();
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard lock(mu());
      if (closed_) co_return IoResult{0, net::ErrClosedPipe()};
      if (Unread() > 0) {
        n = rx_.Take(buf);
        recv_.read += n;
        if (session_->windowed_) {
          // Queued under the stream's lock, so recv_ cannot change between the decision to grant
          // and the numbers written.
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
    // Waking only says that something changed; the loop looks again under the lock to take the
    // bytes or choose the error.
    const bool woken = co_await w_.Park([this] { return Unread() > 0 || ReadBlockedBy(); });
    if (!woken) co_return IoResult{0, Error::Canceled()};
  }
}

Task<bool> Stream::ParkWriter() {
  const StreamPtr self = std::static_pointer_cast<Stream>(shared_from_this());
  // Whether to wait for room is decided here, under the stream's lock: a window that opens
  // between a writer's look and its wait while the buffer is full would leave it parked for room
  // that nobody would tell it of.
  co_return co_await w_.Park([&] {
    if (WriteBlockedBy()) return true;
    // With the window shut the writer stays parked without asking the session for room. With it
    // open, WaitRoom decides whether there is still something to wait for.
    return WindowOpen() && !session_->WaitRoom(self);
  });
}

// Returns once all of `data` is queued, not once it is on the carrier. On an error the count tells
// how much was queued before it.
Task<IoResult> Stream::Write(std::span<const std::byte> data) {
  const Codec& codec = session_->codec();
  const bool windowed = session_->windowed_;
  size_t done = 0;
  for (;;) {
    {
      std::lock_guard lock(mu());
      if (Error e = WriteBlockedBy()) co_return IoResult{done, e};
      if (done < data.size() && WindowOpen() && session_->HasRoom()) {
        // Every frame that fits now goes in under one lock of the outgoing buffer and wakes its
        // writer at most once.
        const size_t bound = session_->options_.send_buffer;
        const bool queued = session_->Enqueue([&](auto& out) {
          // Under the outgoing buffer's lock: the bound counts the frames writers built in place too.
          const size_t owned = session_->owned_size_;
          // The bound is tested before each frame, so the last one may carry the buffer past it.
          // With frames of 32768 and enough window and room, 100000 bytes become three full frames
          // and one of 1696.
          while (done < data.size() && WindowOpen() && out.size() + owned < bound) {
            size_t n = std::min(data.size() - done, codec.MaxFrame());
            // WindowOpen() was just checked, so the unsigned difference is the room left, even
            // after the counters wrap.
            if (windowed) n = std::min<size_t>(n, static_cast<uint32_t>(send_limit_ - sent_));
            codec.EncodeData(id_, data.subspan(done, n), out);
            sent_ += static_cast<uint32_t>(n);
            done += n;
          }
        });
        if (!queued) co_return IoResult{done, session_->Err()};
      }
      if (done == data.size()) co_return IoResult{done, {}};
    }
    if (!co_await ParkWriter()) co_return IoResult{done, Error::Canceled()};
  }
}

// Lends the caller a buffer to fill in place, with a gap in front for the header. Nothing counts
// as sent until CommitWrite, and calling again without a commit reuses the same buffer if it is
// large enough.
Task<net::Conn::WriteRoomResult> Stream::WriteRoom(size_t max) {
  const Codec& codec = session_->codec();
  const size_t header = codec.DataHeaderSize();
  for (;;) {
    {
      std::lock_guard lock(mu());
      if (Error e = WriteBlockedBy()) co_return WriteRoomResult{{}, e};
      if (WindowOpen() && session_->HasRoom()) {
        // A `max` of 0 is taken as 1, so success does not return an empty span.
        size_t n = std::min(std::max<size_t>(max, 1), codec.MaxFrame());
        if (session_->windowed_) n = std::min<size_t>(n, static_cast<uint32_t>(send_limit_ - sent_));
        if (!room_ || room_cap_ < header + n) {
          room_cap_ = std::max(header + n, session_->FrameSize());
          room_ = session_->TakeFrame(header + n);
        }
        room_size_ = n;
        co_return WriteRoomResult{std::span(room_.get() + header, n), {}};
      }
    }
    if (!co_await ParkWriter()) co_return WriteRoomResult{{}, Error::Canceled()};
  }
}

Task<IoResult> Stream::CommitWrite(size_t n) {
  const Codec& codec = session_->codec();
  const size_t header = codec.DataHeaderSize();
  // Commits no more than was lent. Clearing room_size_ makes a second commit without a new
  // WriteRoom a no-op.
  n = std::min(n, room_size_);
  room_size_ = 0;
  if (n == 0) co_return IoResult{};
  size_t done = 0;
  for (;;) {
    {
      std::lock_guard lock(mu());
      if (Error e = WriteBlockedBy()) co_return IoResult{done, e};
      // The window granted at WriteRoom may have shrunk since (a peer's new initial window): what
      // it no longer covers goes by copy as it opens again. The room's bound was checked then.
      size_t allowed = n - done;
      if (session_->windowed_) {
        allowed = WindowOpen() ? std::min<size_t>(allowed, static_cast<uint32_t>(send_limit_ - sent_)) : 0;
      }
      // The whole payload is covered: the header goes into the gap and the buffer itself passes to
      // the session without a copy. room_cap_ drops to 0 along with it, so the next WriteRoom
      // takes a new buffer.
      if (allowed == n - done && done == 0) {
        codec.PutDataHeader(id_, n, room_.get());
        sent_ += static_cast<uint32_t>(n);
        if (!session_->EnqueueOwned(std::move(room_), header + n, std::exchange(room_cap_, 0))) {
          co_return IoResult{0, session_->Err()};
        }
        co_return IoResult{n, {}};
      }
      // If 1000 bytes were committed and the window covers 400, those 400 go out as a frame of
      // their own and the other 600 wait for it to open. The buffer stays with the stream.
      if (allowed > 0) {
        const auto part = std::span<const std::byte>(room_.get() + header + done, allowed);
        if (!session_->Enqueue([&](auto& out) { codec.EncodeData(id_, part, out); })) {
          co_return IoResult{done, session_->Err()};
        }
        sent_ += static_cast<uint32_t>(allowed);
        done += allowed;
        if (done == n) co_return IoResult{n, {}};
      }
    }
    if (!co_await ParkWriter()) co_return IoResult{done, Error::Canceled()};
  }
}

// Applies one frame: window first, then payload, then FIN and reset, so data arriving with a FIN
// is kept. `done` tells the caller that both directions have ended. An error returned here is a
// breach of the protocol by the peer.
Error Stream::Deliver(const Frame& f, bool& done) {
  const Codec& codec = session_->codec();
  size_t buffered = 0;
  size_t dropped = 0;
  {
    std::lock_guard lock(mu());
    if (f.window_form == WindowForm::kAbsolute) send_limit_ = f.window;
    if (f.window_form == WindowForm::kDelta) send_limit_ += f.window;
    // Payload for a stream that was closed, reset or ended is dropped without an error.
    if (!f.payload.empty() && !closed_ && !reset_ && !fin_received_) {
      if (session_->windowed_) {
        received_ += static_cast<uint32_t>(f.payload.size());
        // A signed difference, so the comparison survives the wrap of both 32-bit counters.
        if (static_cast<int32_t>(received_ - recv_.granted) > 0) {
          return Error::Format("multiplex session: stream {} sent past its window", id_);
        }
      } else {
        // Without windows, the only brake is the session's total, on which ReadLoop pauses.
        buffered = f.payload.size();
      }
      if (session_->Lends(f.payload)) {
        rx_.AppendShared(session_->chunk_, f.payload);
        // Tells ReadLoop that a stream still points into this chunk, so it takes a fresh one
        // instead of overwriting it.
        session_->chunk_lent_ = true;
      } else {
        rx_.Append(f.payload);
      }
    }
    if (f.flags & kFlagFin) {
      if (fin_received_ && codec.HalfClose()) return Error::Format("multiplex session: stream {} ended twice", id_);
      fin_received_ = true;
    }
    if (f.flags & kFlagRst) {
      reset_ = true;
      dropped = Unread();
      rx_.Clear();
    }
    done = IsDone();
  }
  if (buffered) session_->buffered_.fetch_add(buffered, std::memory_order_acq_rel);
  session_->Consumed(dropped);
  return {};
}

void Stream::Abort(const Error& why) {
  {
    std::lock_guard lock(mu());
    // The first reason stays; a later Abort only wakes the waiters again.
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
    // Writers check fin_sent_ under this same lock, so no data frame can be queued behind the FIN.
    session_->Enqueue([&](auto& out) { session_->codec().EncodeFin(id_, out); });
  }
  if (forget) session_->Forget(*this);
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
    // Copied after the unread bytes were added, and only where the peer may still be sending.
    // Forget gets this copy, not the stream's own window.
    if (session_->codec().HalfClose() && !fin_received_ && !reset_ && !err_) drain = recv_;
    rx_.Clear();
    if (!fin_sent_ && !reset_ && !err_) {
      fin_sent_ = true;
      session_->Enqueue([&](auto& out) { session_->codec().EncodeFin(id_, out); });
    }
  }
  // Forgotten at once: what the peer still sends is dropped.
  session_->Forget(*this, drain ? &*drain : nullptr);
  session_->Consumed(unread);
  Wake();
  return {};
}

// Unlike Close, sends its frame even when a FIN already went out, and hands Forget no window to
// drain.
void Stream::Reset() {
  size_t unread;
  {
    std::lock_guard lock(mu());
    if (closed_) return;
    closed_ = true;
    unread = Unread();
    rx_.Clear();
    if (!reset_ && !err_) session_->Enqueue([&](auto& out) { session_->codec().EncodeReset(id_, out); });
  }
  session_->Forget(*this);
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
  // shared_from_this() requires that a shared_ptr owns the stream. Expiry shows up through
  // ReadBlockedBy, as a timeout for the parked reader.
  read_deadline_.Set(d, w_, shared_from_this());
  return {};
}
Error Stream::SetWriteDeadline(Deadline d) {
  write_deadline_.Set(d, w_, shared_from_this());
  return {};
}

}  // namespace ferrox::transport::mux
