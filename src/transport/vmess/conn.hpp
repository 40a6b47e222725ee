// A VMess stream over a carrier connection: the header still to send goes out in front of the
// first bytes written (the client's request, or the server's response), the peer's response
// header is read before the first chunk (client side), and the body runs through the chunk codec
// of each direction. One reading task and one writing task may use it at once.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include "common/net/layer_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "transport/vmess/body.hpp"

namespace ferrox::transport::vmess {

namespace net = common::net;

// What a client expects of the response header before the body.
struct ResponseExpect {
  bool legacy = false;
  uint8_t v = 0;
};

class StreamConn final : public net::LayerConn {
 public:
  // `pending`: bytes to send before the first chunk. `sealer`/`opener` may be given ready (the
  // server's, whose CFB stream continues its response header); with `expect` the opener is made
  // once the response header is read, from `read`.
  StreamConn(net::ConnPtr inner, std::vector<uint8_t> pending, std::unique_ptr<ChunkSealer> sealer,
             BodyParams read, std::optional<ResponseExpect> expect, std::unique_ptr<ChunkOpener> opener = nullptr);
  ~StreamConn() override;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using Conn::Write;
  // Splits the data into chunks of at most kMaxChunkData.
  Task<IoResult> Write(std::span<const std::byte> data) override;
  // One datagram as exactly one chunk; an empty one is dropped.
  Task<IoResult> WriteChunk(std::span<const std::byte> data);
  // Reads exactly one chunk (a datagram); a longer one is cut to `buf`.
  Task<IoResult> ReadChunk(std::span<std::byte> buf);
  // Sends what is pending and the end chunk, then half-closes the carrier.
  Error CloseWrite() override;
  // Sends the pending header now (the immediate form).
  Task<Error> Flush();

  std::optional<bool> NeedHandshake() const override { return !pending_sent_; }

 private:
  // The next chunk's data inside the receive buffer; empty at the end of the stream.
  Task<Result<std::span<uint8_t>>> NextChunk();
  // The next chunk when the bytes already received hold it (an empty span: the end); nothing when
  // more must be read.
  Result<std::optional<std::span<uint8_t>>> Buffered();
  // Runs one decoding step on the buffered bytes when they suffice: true when it produced data
  // (or the end) in `out`.
  Result<bool> Step(std::optional<std::span<uint8_t>>& out);
  size_t Need() const;
  // Moves what it can of plain_ to `out` (unless a step opened it there already); the count.
  size_t TakePlain(std::span<uint8_t> out);
  // Sends the first `n` bytes of `out`, behind the pending header while it is unsent.
  Task<IoResult> Send(std::span<uint8_t> out);
  static Task<void> FinishWrite(std::shared_ptr<StreamConn> self);


  // Writing.
  common::runtime::AsyncMutex write_mu_;
  std::vector<uint8_t> pending_;
  bool pending_sent_ = false;
  std::unique_ptr<ChunkSealer> sealer_;
  std::atomic<bool> write_shut_{false};

  // Reading.
  enum class Rx { kAeadLength, kAeadHeader, kLegacyHeader, kLegacyCommand, kChunkHeader, kChunkBody, kRaw };
  Rx rx_state_;
  BodyParams read_;
  std::optional<ResponseExpect> expect_;
  BodyKeys response_keys_;
  CfbStreamPtr response_cfb_;
  std::unique_ptr<ChunkOpener> opener_;
  std::unique_ptr<uint8_t[]> rx_;  // from the first read on, never zero-filled
  std::span<uint8_t> Rx() const;
  size_t begin_ = 0, end_ = 0;
  size_t step_size_ = 0;  // bytes the current step waits for beyond its fixed size
  std::span<uint8_t> plain_;
  // Where a reading step opens the next chunk's data when it fits (the caller's buffer), so that
  // it is not copied there afterwards.
  std::span<uint8_t> direct_;
  bool eof_ = false;
  Error read_err_;
  Error fill_err_;
};

using StreamConnPtr = std::shared_ptr<StreamConn>;

// Datagrams over a command-2 stream, one per chunk, to and from one fixed address.
class PacketConn final : public net::PacketConn {
 public:
  // `strict`: datagrams for any other address than `remote` are refused (the client); otherwise
  // their address is ignored (the server's replies).
  PacketConn(StreamConnPtr stream, net::Addr remote, bool strict)
      : stream_(std::move(stream)), remote_(std::move(remote)), strict_(strict) {}

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const net::Addr& to) override;
  Error Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(net::Deadline d) override { return stream_->SetDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return stream_->GetExecutor(); }

  const StreamConnPtr& Stream() const { return stream_; }

 private:
  StreamConnPtr stream_;
  net::Addr remote_;
  bool strict_;
};

// "udp packet dropped due to mismatched remote address".
const Error& ErrMismatchedRemote();

}  // namespace ferrox::transport::vmess
