// The Sudoku multiplex session: many streams over one established connection. A frame is a type
// byte, a 32-bit stream id and a 32-bit payload length (both big-endian), then the payload. The
// opening side allocates consecutive ids from 1 and puts the stream's target into the open frame;
// there is no acknowledgement and no window: the accepting side queues what arrives. A refused or
// failed stream gets a reset carrying a reason text, followed by a close.
//
// Received data is queued per stream without copying. The reader stops reading the connection
// while more than kSessionBuffer bytes wait unread over all streams, so a slow consumer holds the
// whole session back rather than growing memory without bound; and at most kAcceptBacklog opened
// streams may wait to be accepted before further opens are reset.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::transport::sudoku::multiplex {

enum FrameType : uint8_t { kFrameOpen = 1, kFrameData = 2, kFrameClose = 3, kFrameReset = 4 };

inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr size_t kMaxFramePayload = 262144;
inline constexpr size_t kMaxDataFrame = 32768;
inline constexpr size_t kSessionBuffer = 8 << 20;
inline constexpr size_t kAcceptBacklog = 1024;

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the reader task. "nil conn" without a connection.
  static Result<SessionPtr> NewClient(common::net::ConnPtr conn);
  static Result<SessionPtr> NewServer(common::net::ConnPtr conn);

  // A new stream whose open frame carries `payload`; writable at once.
  Task<Result<StreamPtr>> OpenStream(std::span<const uint8_t> payload);
  struct Accepted {
    StreamPtr stream;
    std::vector<uint8_t> payload;
  };
  // The next stream the peer opened, with its open payload (server sessions only).
  Task<Result<Accepted>> AcceptStream();

  // Ends the session: every stream fails with the closed-pipe error, the connection is closed.
  void Close() { CloseWithError({}); }
  // The first call wins; an empty error means the closed-pipe error. Any thread.
  void CloseWithError(Error err);
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // The error the session closed with (the closed-pipe error when none is recorded).
  Error ClosedErr() const;

  struct Private {};
  Session(Private, common::net::ConnPtr conn, bool client);

 private:
  friend class Stream;

  static Task<void> ReadLoop(SessionPtr self);
  Task<Error> SendFrame(uint8_t type, uint32_t id, std::span<const std::byte> payload);
  Task<void> SendReset(uint32_t id, std::string reason);
  // Registers and queues a stream the peer opened, or returns the reason to refuse it with.
  std::string HandleOpen(uint32_t id, std::vector<std::byte> payload);
  StreamPtr Find(uint32_t id);
  void Remove(uint32_t id);
  uint32_t NextID();
  void Consumed(size_t n);

  const common::net::ConnPtr conn_;
  const bool client_;
  common::runtime::AsyncMutex write_mu_;

  mutable std::mutex mu_;  // streams_, next_id_, close_err_
  std::unordered_map<uint32_t, StreamPtr> streams_;
  uint32_t next_id_ = 0;
  Error close_err_;
  std::atomic<bool> closed_{false};

  common::net::deadline::Waiters accept_;  // guards accept_queue_
  std::deque<Accepted> accept_queue_;

  common::net::deadline::Waiters in_;  // the reader parks here while the session buffer is full
  std::atomic<size_t> buffered_{0};
};

class Stream final : public common::net::Conn {
 public:
  Stream(SessionPtr session, uint32_t id);
  ~Stream() override;

  uint32_t id() const { return id_; }

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  // Ends both directions, as Close does: the protocol has no half-close.
  Error CloseWrite() override { return Close(); }
  Error Close() override;

  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  // Streams never time out: the setters accept anything and do nothing.
  Error SetDeadline(Deadline) override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override;

 private:
  friend class Session;

  void Enqueue(std::vector<std::byte> chunk);
  // Marks the stream closed with `err` (EOF when empty) and wakes its readers; sends nothing.
  void CloseNoSend(Error err);
  Error ClosedErr() const;

  const SessionPtr session_;
  const uint32_t id_;
  common::net::deadline::Waiters w_;  // guards everything below
  std::deque<std::vector<std::byte>> queue_;
  size_t head_off_ = 0;  // bytes of queue_.front() already read
  bool closed_ = false;
  Error close_err_;
};

}  // namespace ferrox::transport::sudoku::multiplex
