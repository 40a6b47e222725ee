// One authenticated TLS connection carrying many streams in 7-byte-header frames, for both roles:
// the client session pool opens streams, the server hands the streams its peer opens to a
// callback. Settings, the server's padding scheme, stream confirmations (protocol version 2) and
// heartbeats travel as control frames; the client's first writes are shaped by the padding scheme.
//
// Threading. One receive task per session; any task may read, write and close streams. Writes to
// the connection are serialised by an async mutex, so frames of different streams never
// interleave inside one write. Delivering a stream's data blocks the receive task until that
// stream's reader has taken it: one stalled reader stalls its whole session, which bounds what a
// peer can park here to one frame per session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock_timer.hpp"
#include "base/result.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/conn.hpp"
#include "common/net/deadline/rendezvous.hpp"
#include "common/runtime/async_mutex.hpp"
#include "transport/anytls/padding.hpp"

namespace ferrox::transport::anytls {

enum Command : uint8_t {
  kCmdWaste = 0,
  kCmdSyn = 1,
  kCmdPsh = 2,
  kCmdFin = 3,
  kCmdSettings = 4,
  kCmdAlert = 5,
  kCmdUpdatePaddingScheme = 6,
  kCmdSynAck = 7,
  kCmdHeartRequest = 8,
  kCmdHeartResponse = 9,
  kCmdServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 65535;
// What this build speaks, in the settings it sends.
inline constexpr int kProtocolVersion = 2;

struct FrameHeader {
  uint8_t cmd = 0;
  uint32_t id = 0;
  uint16_t length = 0;
};
FrameHeader DecodeHeader(std::span<const std::byte, kHeaderSize> in);
// Whether a receiver reads the data announced by a header: SYN, FIN, the heartbeats and unknown
// commands carry none, whatever their length field says.
bool CarriesData(uint8_t cmd);
// Writes the header of a frame carrying `len` bytes.
void PutHeader(std::span<std::byte, kHeaderSize> out, uint8_t cmd, uint32_t id, size_t len);
// Appends one frame (header and data).
void AppendFrame(std::vector<std::byte>& out, uint8_t cmd, uint32_t id, std::span<const std::byte> data = {});

// The connection writes that one shaped write of `data` turns into, given the record payload
// sizes of the padding scheme: pieces of the data, completed to their size with a WASTE frame
// where that fits, WASTE frames alone once the data is used up, and the rest in one last write.
std::vector<std::vector<std::byte>> ShapeWrites(std::span<const std::byte> data, const std::vector<int64_t>& sizes);

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Runs, in a task of its own, for every stream the peer opens.
  using OnNewStream = std::function<Task<void>(StreamPtr)>;

  struct Private {};
  Session(Private, common::net::ConnPtr conn, bool client, PaddingHolderPtr padding, OnNewStream on_new);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A client session: its settings wait in the buffer until the first stream opens, and the
  // receive loop runs on a task of its own.
  static SessionPtr StartClient(common::net::ConnPtr conn, PaddingHolderPtr padding);
  // A server session: runs the receive loop in the caller until it ends, then closes.
  static Task<void> Serve(common::net::ConnPtr conn, PaddingHolderPtr padding, OnNewStream on_new);

  Task<Result<StreamPtr>> OpenStream();
  // The first call runs the die hook, ends every stream and closes the connection; later calls
  // return the closed-pipe error. Any thread.
  Error Close();
  bool IsClosed() const { return dead_.load(std::memory_order_acquire); }
  // Run once when the session closes.
  void SetDieHook(std::function<void()> hook);
  uint8_t PeerVersion() const { return peer_version_.load(std::memory_order_acquire); }
  const common::net::ConnPtr& conn() const { return conn_; }
  size_t NumStreams() const;

  // Kept for the client session pool: its creation number and when it last became idle (guarded
  // by the pool's idle lock).
  uint64_t seq = 0;
  Duration idle_since{};

 private:
  friend class Stream;

  // `self` keeps the session alive from the task's creation: a spawned task starts later.
  Task<void> RecvLoop(std::shared_ptr<Session> self);
  Task<Error> Receive();
  // Makes sure `n` bytes are buffered.
  Task<Error> Need(size_t n);
  std::span<const std::byte> Take(size_t n);

  Task<IoResult> WriteControlFrame(uint8_t cmd, uint32_t id, std::span<const std::byte> data = {});
  // Sends `frame` as a data frame of stream `id`: its first kHeaderSize bytes are left for the
  // header, the rest is the data. The count is that of the data.
  Task<IoResult> WriteDataFrame(uint32_t id, std::span<std::byte> frame);
  Task<IoResult> WriteConn(std::span<const std::byte> bytes, bool control);
  StreamPtr Find(uint32_t id) const;
  void Forget(uint32_t id);
  void StopSynWatchdog();

  const common::net::ConnPtr conn_;
  const bool client_;
  const PaddingHolderPtr padding_;
  const OnNewStream on_new_;

  mutable std::mutex streams_mu_;
  std::unordered_map<uint32_t, std::weak_ptr<Stream>> streams_;
  std::function<void()> die_hook_;  // under streams_mu_
  std::atomic<uint32_t> stream_id_{0};
  std::atomic<bool> dead_{false};
  std::atomic<uint8_t> peer_version_{0};

  std::mutex syn_mu_;
  ClockTimer syn_timer_;  // under syn_mu_
  uint64_t syn_generation_ = 0;
  bool syn_armed_ = false;

  common::runtime::AsyncMutex conn_mu_;  // guards everything down to pkt_counter_
  bool send_padding_;
  bool buffering_ = false;
  std::vector<std::byte> buffer_;
  uint32_t pkt_counter_ = 0;

  // The receive loop's own.
  bool settings_received_ = false;
  std::vector<std::byte> rbuf_;
  size_t rstart_ = 0;
  size_t rend_ = 0;
};

// One stream of a session: what the peer sends is handed over from the receive task straight to
// a reader; writes become PSH frames of at most kMaxFrameData bytes. After the peer's FIN or the
// session's end, reads and writes fail with "use of closed network connection"; after Close, with
// the closed-pipe error.
class Stream final : public common::net::Conn {
 public:
  Stream(SessionPtr session, uint32_t id);
  ~Stream() override;

  uint32_t id() const { return id_; }
  const SessionPtr& session() const { return session_; }

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  // A relay reads straight into a frame: the data frame is built around the room, not copied.
  bool OffersWriteRoom() const override { return true; }
  Task<WriteRoomResult> WriteRoom(size_t max) override;
  Task<IoResult> CommitWrite(size_t n) override;
  // Sends FIN (in the background) unless the session is gone. Any thread; later calls return
  // the first call's error.
  Error Close() override;
  common::net::Addr LocalAddr() const override { return session_->conn()->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return session_->conn()->RemoteAddr(); }
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return session_->conn()->GetExecutor(); }

  // Run once when the stream dies, by either side.
  void SetDieHook(std::function<void()> hook);
  // Server: confirms the stream to a client of protocol version 2 or later (once).
  Task<Error> HandshakeSuccess();

 private:
  friend class Session;
  // Ends the stream without a frame (peer FIN, session end).
  void CloseLocally();
  // Ends the stream with `err` and tells the peer; false when it had died already.
  bool CloseWithError(const Error& err);
  // Why a write cannot go on now (a passed deadline, a dead stream), or none.
  Error WriteRefused();

  const SessionPtr session_;
  const uint32_t id_;
  const std::shared_ptr<common::net::deadline::Rendezvous> rx_;
  std::once_flag report_once_;
  common::buf::PooledBuffer room_;  // a frame handed out by WriteRoom until CommitWrite

  mutable std::mutex mu_;  // guards what follows
  Deadline write_deadline_;
  bool dead_ = false;
  Error die_err_;
  std::function<void()> die_hook_;
};

}  // namespace ferrox::transport::anytls
