// The multiplexer core: one session over a carrier stream, many streams inside it, each a Conn.
// A flavour's codec (codec.hpp) supplies only the framing; windows, opens, closes, keep-alive and
// the end of the session are handled here once for every flavour, client and server alike.
//
// Threading. The session's two tasks, one reading and one writing the carrier, run on a strand of
// their own. Streams are used from any executor: each keeps its state under its own wait queue's
// lock and parks its readers and writers there. Each stream names an executor of its own (the
// opener's; an I/O thread in turn for the peer's opens), so the work of many streams, their
// readers' copies and what they are relayed to, spreads over the threads instead of all landing
// on the session's. Writers frame their data straight into the
// session's outgoing buffer and the writing task sends whatever has gathered in one carrier write.
// Lock order: the stream table, then a stream, then the outgoing buffer.
//
// Back-pressure. With windows (smux v2, yamux) a stream's sender stops at the window its peer
// granted, and a peer that sends past the window it was granted ends the session, so one slow
// reader holds at most its own window and never stalls the other streams. Without windows (smux
// v1) the reader stops reading the carrier while the session buffer is full. The outgoing buffer
// is bounded too: writers wait while it is full (frames that only carry control bypass the bound).
#pragma once

#include <atomic>
#include <bitset>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/conn.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "transport/mux/codec.hpp"
#include "transport/mux/recv_queue.hpp"

namespace ferrox::transport::mux {

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

struct SessionOptions {
  // The dialing side: opens streams with the client's ids.
  bool client = true;
  // Send a keep-alive every interval, and end the session when nothing at all arrived for a whole
  // timeout (unless the reader was paused by a full session buffer).
  bool keep_alive = false;
  Duration keep_alive_interval = std::chrono::seconds(10);
  Duration keep_alive_timeout = std::chrono::seconds(30);
  // Without per-stream windows: bytes received and not yet read, over all streams, at which the
  // session stops reading its carrier.
  size_t session_buffer = 4 << 20;
  // Bytes framed for the carrier and not yet handed to it, at which stream writers wait.
  size_t send_buffer = 1 << 20;
  // Streams opened by the peer and not yet accepted; an open beyond it is refused. Each may hold
  // a window of unread data, so this also bounds what a peer can park here.
  size_t accept_backlog = 256;
};

// "multiplex session closed": the session was closed locally, or its carrier ended.
const Error& ErrSessionClosed();
// "multiplex stream reset by peer".
const Error& ErrStreamReset();
// The peer will accept no new streams.
const Error& ErrGoingAway();

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts a session over `carrier` (which it owns from now on). Any thread. Its tasks keep it
  // alive until the carrier ends: Close it when it is no longer wanted.
  static SessionPtr Start(common::net::ConnPtr carrier, std::unique_ptr<Codec> codec, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; the peer learns of it with the stream's first frame. Any executor. Fails once
  // the session has ended or the peer is going away.
  Task<Result<StreamPtr>> Open();
  // Waits for a stream the peer opened. Any executor. Fails once the session has ended.
  Task<Result<StreamPtr>> Accept();
  // Ends the session: every stream fails with ErrSessionClosed, the carrier is closed. Any thread.
  void Close();

  bool IsClosed() const { return dead_.load(std::memory_order_acquire); }
  // Why the session ended (empty while it runs).
  Error Err() const;
  // Streams open at this end (accepted or not).
  size_t NumStreams() const;
  const Codec& codec() const { return *codec_; }
  const common::net::ConnPtr& carrier() const { return carrier_; }
  const Executor& executor() const { return strand_; }

  struct Private {};
  Session(Private, common::net::ConnPtr carrier, std::unique_ptr<Codec> codec, SessionOptions options);

 private:
  friend class Stream;

  static Task<void> ReadLoop(SessionPtr self);
  static Task<void> WriteLoop(SessionPtr self);
  static Task<void> KeepAliveLoop(std::weak_ptr<Session> weak, Duration interval);
  static Task<void> TimeoutLoop(std::weak_ptr<Session> weak, Duration timeout);

  // Dispatches one decoded frame; an error ends the session.
  Error Handle(const Frame& f);
  // Wakes the streams frames were delivered to since the last call. The read task calls it
  // before it waits for anything, so each stream is woken once per carrier read rather than once
  // per frame.
  void WakeDelivered();
  // A peer's open: sets `stream` to the new stream, or leaves it empty when the open is refused
  // or ignored.
  Error HandleOpen(const Frame& f, StreamPtr& stream);
  StreamPtr Find(uint32_t id) const;
  // Find for the read task, which remembers the last stream it found: a busy stream's frames
  // usually come in runs. The memory holds until any stream is forgotten.
  StreamPtr FindForRead(uint32_t id);
  // The peer's new initial stream window: open streams' limits move by the change.
  void ApplyInitialWindow(uint32_t window);
  // Drops the stream from the table, unless its id now names another stream (a flavour that lets
  // the peer open a closed id again). With `drain`, its id stays known until the peer ends its
  // direction, and what the peer still sends is granted window and dropped.
  void Forget(const Stream& stream, const RecvWindow* drain = nullptr);
  // Records an id the peer opens; false when it opened that id before. The read task's own.
  bool ClaimPeerId(uint32_t id);
  // A frame for a stream this side has closed or never knew.
  void HandleUnknown(const Frame& f);
  // Ends the session with `why` (the first call wins). Any thread.
  void Fail(const Error& why);

  // Appends a frame built by `encode(out)` to the outgoing buffer, ignoring its bound. False when
  // the session has ended.
  template <typename Encode>
  bool Enqueue(Encode encode);
  // Appends a whole frame a stream built in a buffer of its own (its first `size` bytes), ignoring
  // the bound as Enqueue does. False when the session has ended.
  bool EnqueueOwned(std::unique_ptr<std::byte[]> frame, size_t size, size_t capacity);
  // A buffer for a frame of `size` bytes built in place, and its return once sent. Writers take
  // them on their threads and the write task gives them back on its own: a pool that caches per
  // thread would see only allocations on one side and frees on the other.
  std::unique_ptr<std::byte[]> TakeFrame(size_t size);
  void GiveFrames(std::vector<std::unique_ptr<std::byte[]>>& frames);
  // The size of every buffer TakeFrame hands out (larger asks get one of their own, not kept).
  size_t FrameSize() const { return frame_size_; }
  // Whether a writer may add data now.
  bool HasRoom() const { return pending_size_.load(std::memory_order_acquire) < options_.send_buffer; }
  // Registers `s` to be woken once the outgoing buffer has room again and returns true; false
  // (registering nothing) when it has room now. Checked and registered under the buffer's lock,
  // so a drain cannot pass between the two. After the session ended it registers nothing either
  // and returns true: the end wakes every stream.
  bool WaitRoom(StreamPtr s);
  // Bytes a stream's reader took out of an unwindowed session's buffer.
  void Consumed(size_t n);

  const common::net::ConnPtr carrier_;
  const std::unique_ptr<Codec> codec_;
  const SessionOptions options_;
  const Executor strand_;
  const bool windowed_;

  mutable std::mutex mu_;  // the stream table and what goes with it
  // Weak: a stream whose last holder lets go closes itself and leaves the table.
  std::unordered_map<uint32_t, std::weak_ptr<Stream>> streams_;
  uint32_t next_id_;
  // Streams closed here while the peer may still send (flavours with half-close): without
  // further grants the peer's writer would wait forever on a stream nobody reads.
  std::unordered_map<uint32_t, RecvWindow> draining_;
  bool ids_exhausted_ = false;
  // The window a new stream may send into before the peer grants more (changed under mu_).
  std::atomic<uint32_t> send_initial_;
  bool peer_going_away_ = false;
  Error err_;

  common::net::deadline::Waiters accept_;  // guards accept_queue_
  std::deque<StreamPtr> accept_queue_;

  // The outgoing frames in order: runs of frames copied into pending_, and frames built in place
  // in a stream's own buffer (WriteRoom), which go to the carrier from there in a gathered write.
  struct OutPiece {
    std::unique_ptr<std::byte[]> owned;  // from TakeFrame; empty: the piece is pending_[begin, end)
    size_t begin = 0;
    size_t end = 0;
    size_t capacity = 0;  // of `owned`
  };
  common::net::deadline::Waiters out_;  // guards what follows up to pending_size_; the write task parks here
  std::vector<std::byte> pending_;
  std::vector<OutPiece> out_pieces_;
  size_t owned_size_ = 0;  // bytes in owned pieces
  std::vector<std::byte> joined_;  // the write task's scratch for a carrier write that must be joined
  const size_t frame_size_;
  std::mutex frames_mu_;
  std::vector<std::unique_ptr<std::byte[]>> free_frames_;
  std::vector<StreamPtr> room_waiters_;
  std::atomic<size_t> pending_size_{0};

  std::vector<StreamPtr> delivered_;  // the read task's own: streams to wake (see WakeDelivered)
  // Counts streams dropped from the table (see FindForRead); the rest is the read task's own.
  std::atomic<uint64_t> forgotten_{0};
  uint32_t last_id_ = 0;
  uint64_t last_gen_ = ~uint64_t{0};
  // The highest id the peer opened and which of the ids below it it opened too: opens may arrive
  // out of order when the peer's writers race, and one further back than the window counts as
  // reused. The read task's own.
  static constexpr uint32_t kPeerIdWindow = 128;
  uint32_t peer_high_ = 0;
  std::bitset<kPeerIdWindow> peer_seen_;
  std::weak_ptr<Stream> last_;

  // The carrier's read chunk (the read task's own). Large payloads are lent to their streams as
  // slices of it rather than copied; a chunk that lent anything is never written again, the next
  // read goes to a fresh one. Chunks alive in all (read or lent) are counted in chunk_bytes_, and
  // past the session buffer payloads are copied again, so slow readers holding small slices of
  // many chunks cannot pin more than that.
  // A few chunks the streams gave back, kept for the next reads: a busy session would otherwise
  // allocate (and fault in) a fresh chunk for nearly every read. Given up when reads turn small.
  struct SpareChunk {
    std::unique_ptr<std::byte[]> data;
    size_t size;
  };
  // Declared before chunk_: a chunk's release counts down here and may keep it as a spare.
  std::atomic<size_t> chunk_bytes_{0};
  std::mutex spare_mu_;
  std::vector<SpareChunk> spare_;
  std::shared_ptr<std::byte[]> chunk_;
  size_t chunk_size_ = 0;
  bool chunk_lent_ = false;
  std::shared_ptr<std::byte[]> NewChunk(size_t size);
  void DropSpareChunks();
  // Whether `payload` goes to its stream as a slice of the read chunk: a large one that lies in the
  // chunk (a codec may hand out a payload it decoded into a buffer of its own).
  bool Lends(std::span<const std::byte> payload) const;

  common::net::deadline::Waiters in_;  // the read task parks here while the session buffer is full
  std::atomic<size_t> buffered_{0};
  std::atomic<bool> reader_paused_{false};
  std::atomic<bool> heard_{false};  // something arrived since the keep-alive last looked

  std::atomic<bool> dead_{false};
};

// One stream of a session. Reads hand out what the peer sent in order, then EOF after its FIN;
// writes are cut into frames no larger than the codec's and wait for window and for room in the
// session's outgoing buffer. When the session ends, pending and later operations fail with its
// error.
class Stream final : public common::net::Conn {
 public:
  // `ex` is the stream's own executor (GetExecutor): where its deadlines run and where its user
  // is expected to be.
  Stream(SessionPtr session, uint32_t id, Executor ex);
  ~Stream() override;

  uint32_t id() const { return id_; }

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  // Room in a frame of the stream's own, its header written on commit: the frame goes to the
  // carrier from where the data was read into. Offered where the flavour frames data in place.
  bool OffersWriteRoom() const override { return session_->codec().DataHeaderSize() > 0; }
  Task<WriteRoomResult> WriteRoom(size_t max) override;
  Task<IoResult> CommitWrite(size_t n) override;
  // Offered by flavours whose FIN ends one direction only (yamux); others answer kNoSupport.
  Error CloseWrite() override;
  // Sends the flavour's close and forgets the stream. Any thread, idempotent.
  Error Close() override;
  // Ends the stream at once in both directions (yamux RST; smux has only FIN).
  void Reset();

  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return ex_; }

 private:
  friend class Session;

  std::mutex& mu() { return w_.Lock(); }
  // Under mu(): why a read or write cannot go on now, or empty.
  Error ReadBlockedBy() const;
  Error WriteBlockedBy() const;
  // Called by the session's reader, which wakes the stream afterwards. Sets `done` when the
  // session may forget the stream.
  Error Deliver(const Frame& f, bool& done);
  void Abort(const Error& why);
  // Under mu(): whether the session may forget the stream: reset, or ended in both directions.
  bool IsDone() const;
  void Wake() { w_.ReleaseAll(); }

  // Received bytes not yet read.
  size_t Unread() const { return rx_.Size(); }
  // Under mu(): whether the window lets a frame out now.
  bool WindowOpen() const { return !session_->windowed_ || static_cast<int32_t>(send_limit_ - sent_) > 0; }
  // Parks the writer until the stream changes or, with the window open, the session's outgoing
  // buffer has room. False when cancelled.
  Task<bool> ParkWriter();

  const SessionPtr session_;
  const uint32_t id_;
  const Executor ex_;

  common::net::deadline::Waiters w_;  // guards everything below
  common::net::deadline::PipeDeadline read_deadline_;
  common::net::deadline::PipeDeadline write_deadline_;
  RecvQueue rx_;
  RecvWindow recv_;
  uint32_t received_ = 0;
  uint32_t sent_ = 0;
  uint32_t send_limit_ = 0;
  bool fin_received_ = false;
  bool fin_sent_ = false;
  bool reset_ = false;
  bool closed_ = false;
  Error err_;
  // The frame WriteRoom handed out (the writing task's own): header room, then the data's.
  std::unique_ptr<std::byte[]> room_;
  size_t room_cap_ = 0;
  size_t room_size_ = 0;
};

// Here, not in session.cpp: the streams' file instantiates it too.
template <typename Encode>
bool Session::Enqueue(Encode encode) {
  bool wake = false;
  {
    std::lock_guard lock(out_.Lock());
    if (dead_.load(std::memory_order_acquire)) return false;
    const bool was_empty = pending_size_.load(std::memory_order_relaxed) == 0;
    const size_t at = pending_.size();
    encode(pending_);
    const size_t added = pending_.size() - at;
    if (added == 0) return true;
    // Joins the run of copied bytes it follows, else starts a new one.
    if (!out_pieces_.empty() && !out_pieces_.back().owned && out_pieces_.back().end == at) {
      out_pieces_.back().end += added;
    } else {
      out_pieces_.push_back({{}, at, at + added, 0});
    }
    wake = was_empty;
    pending_size_.store(pending_.size() + owned_size_, std::memory_order_release);
  }
  if (wake) out_.ReleaseAll();
  return true;
}

}  // namespace ferrox::transport::mux
