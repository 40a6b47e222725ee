// The Vision flow inside a VLESS stream over TLS 1.3: while the inner connection's handshake runs,
// every write is wrapped in a padding frame (so record sizes do not show it), and the first inner
// application-data record ends the framing. When the inner connection is TLS 1.3 with a suitable
// cipher suite the writer says "direct" and both sides then copy raw bytes on the connection
// beneath the outer TLS, which the inner TLS already protects; otherwise it says "end" and the
// rest flows unframed through the outer TLS. The same conn serves client and server.
//
// Frame: [16-byte user id, first frame of each side only] command(1) content length(2)
// padding length(2) content padding. Commands: 0 continue, 1 end, 2 direct.
//
// One reading and one writing task may use a conn at once; the inner-TLS detection state both run
// is under a mutex of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "common/frame/framed_conn.hpp"
#include "common/net/conn.hpp"
#include "common/utils/uuid.hpp"
#include "component/tls/stream.hpp"

namespace ferrox::transport::vless::vision {

inline constexpr uint8_t kCommandContinue = 0;
inline constexpr uint8_t kCommandEnd = 1;
inline constexpr uint8_t kCommandDirect = 2;

// What the flow has learnt of the inner connection from the bytes it saw.
struct TlsFilter {
  int packetsToFilter = 8;
  bool isTLS = false;
  bool isTLS12orAbove = false;
  bool enableXTLS = false;
  uint16_t cipher = 0;
  int remainingServerHello = -1;  // -1: no ServerHello seen yet

  // Looks at one chunk written or read while chunks are still counted.
  void Inspect(std::span<const std::byte> chunk);
};

// The padding of one frame, given its content length (the receiver ignores its bytes).
size_t PaddingLength(size_t content, bool long_padding);

// One frame: id (when given), command, lengths, content and `padding` zero bytes.
std::vector<std::byte> Frame(std::span<const uint8_t> id, uint8_t command, std::span<const std::byte> content,
                             size_t padding);

// Cuts an outgoing buffer the way the flow frames it: pieces of a buffer below 8171 bytes stay
// whole; from a longer one pieces are cut at the last inner application-data header when it lies
// between 21 and 8171 bytes in, else 4096 bytes long.
std::vector<std::span<const std::byte>> Reshape(std::span<const std::byte> data);

// Reads frames off `in` and hands out their content; the parser the conn's reading side runs.
// Exposed for tests and fuzzing.
class FrameReader {
 public:
  explicit FrameReader(common::utils::UUID id) : id_(id) {}
  struct Chunk {
    size_t n = 0;
    bool ended = false;   // a frame with command 1 or 2 was finished: framing is over
    uint8_t command = 0;  // the last frame's command
    Error err;
  };
  // Reads until some content is in `buf` or framing ended.
  Task<Chunk> Read(common::net::Conn& in, std::span<std::byte> buf);

 private:
  common::utils::UUID id_;
  bool first_ = true;
  uint8_t command_ = kCommandContinue;
  size_t content_ = 0;
  size_t padding_ = 0;
  bool in_frame_ = false;
};

class Conn final : public common::net::Conn {
 public:
  // `conn` is the VLESS stream (client) or the server's response-adding stream; `carrier` is what
  // it runs on, looked through for the outer TLS or the VLESS encryption layer. Fails when there is
  // neither or the outer TLS is not TLS 1.3.
  static Result<std::shared_ptr<Conn>> New(common::net::ConnPtr conn, common::net::ConnPtr carrier,
                                           common::utils::UUID id);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using common::net::Conn::Write;
  Error Close() override;
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(common::net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  // Whether each direction has gone straight to the connection beneath the outer TLS.
  bool ReadDirect() const { return read_direct_.load(std::memory_order_acquire); }
  bool WriteDirect() const { return write_direct_.load(std::memory_order_acquire); }

  // A direction that has gone direct reads or writes the connection beneath the outer layer as it
  // is, so a copy may move its bytes there itself (kernel to kernel when that is a socket), once
  // the outer layer's leftovers are handed out (ReadCached).
  common::net::ConnPtr Upstream() const override { return ReadDirect() || WriteDirect() ? net_ : nullptr; }
  bool ReaderReplaceable() const override { return ReadDirect() && held_off_ == held_.size(); }
  bool WriterReplaceable() const override { return WriteDirect(); }
  std::span<const std::byte> ReadCached() override;

  struct Private {};
  Conn(Private, common::net::ConnPtr conn, component::tls::StreamPtr tls, common::utils::UUID id);
  Conn(Private, common::net::ConnPtr conn, std::shared_ptr<common::frame::FramedConn> records, common::utils::UUID id);

 private:
  Task<IoResult> WriteFramed(std::span<const std::byte> data);
  void Filter(std::span<const std::byte> chunk);

  const common::net::ConnPtr conn_;
  // The outer layer: TLS, or the encryption layer's records.
  const component::tls::StreamPtr tls_;
  const std::shared_ptr<common::frame::FramedConn> records_;
  const common::net::ConnPtr net_;
  const common::utils::UUID id_;

  std::mutex filter_mu_;
  TlsFilter filter_;

  // Reading side.
  FrameReader reader_;
  bool read_framed_ = true;
  std::atomic<bool> read_direct_{false};
  std::vector<std::byte> held_;  // outer-layer bytes handed out before reading beneath it
  size_t held_off_ = 0;
  // Writing side.
  bool write_framed_ = true;
  std::atomic<bool> write_direct_{false};
  bool id_sent_ = false;
};

}  // namespace ferrox::transport::vless::vision
