// RecordConn: the AEAD record layer over the obfuscated stream. Each record carries the sender's
// key epoch and a sequence number (together the nonce and the additional data); the epoch key is
// derived from the direction's base key and changes every 32 MiB of plaintext, starting from a
// random epoch and sequence. The receiver refuses replayed, reordered and far-jumping records.
// Rekey swaps in the session keys once the handshake's key exchange is done.
//
// Record on the wire (big-endian): length (2, counting what follows) | epoch (4) | sequence (8) |
// ciphertext with its 16-byte tag. The method "none" passes bytes through unchanged.
//
// A partial record stays in the object, so a read cut by a deadline loses nothing. One reader and
// one writer may run at once: each direction holds its own task lock for the whole call, and Rekey
// takes both (write first).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/frame/aead.hpp"
#include "common/net/layer_conn.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::transport::sudoku::crypto {

// Plaintext per epoch before the sender moves to the next one.
inline constexpr int64_t kEpochBudget = 32 << 20;
// The most plaintext one record carries: 65535 - 12 - 16.
inline constexpr size_t kMaxRecordPlaintext = 65507;

// The cipher of `method` for one epoch, keyed with HMAC-SHA256(base, label | method | epoch).
Result<common::frame::AeadPtr> NewEpochAead(std::string_view method, std::span<const uint8_t> base,
                                            uint32_t epoch);

class RecordConn final : public common::net::LayerConn {
 public:
  // `method`: "aes-128-gcm", "chacha20-poly1305" (also for the empty text) or "none". Base keys
  // are at least 32 bytes unless the method is "none"; the sender's send key is the receiver's
  // receive key. An unknown method fails at the first record.
  static Result<std::shared_ptr<RecordConn>> New(common::net::ConnPtr carrier, std::string_view method,
                                                 std::span<const uint8_t> send_key,
                                                 std::span<const uint8_t> recv_key);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;

  // New base keys; both directions start again from a fresh random position, and plaintext not
  // yet read is dropped. Waits for a read or write in progress.
  Task<Error> Rekey(std::span<const uint8_t> send_key, std::span<const uint8_t> recv_key);

  const std::string& Method() const { return method_; }

  // Private: use New.
  RecordConn(common::net::ConnPtr carrier, std::string method);

 private:
  Error ResetTrafficState();
  // Reads from the carrier until the receive buffer holds `want` bytes.
  Task<Error> FillTo(size_t want);
  // Checks, opens and accepts the record in rx_; the plaintext becomes pending.
  Error OpenRecord();

  const std::string method_;
  const bool passthrough_;

  common::runtime::AsyncMutex write_mu_;
  std::vector<uint8_t> send_base_;
  common::frame::AeadPtr send_aead_;
  uint32_t send_aead_epoch_ = 0;
  uint32_t send_epoch_ = 0;
  uint64_t send_seq_ = 0;
  int64_t send_bytes_ = 0;
  uint32_t send_epoch_updates_ = 0;
  std::vector<std::byte> tx_;

  common::runtime::AsyncMutex read_mu_;
  std::vector<uint8_t> recv_base_;
  common::frame::AeadPtr recv_aead_;
  uint32_t recv_aead_epoch_ = 0;
  uint32_t recv_epoch_ = 0;
  uint64_t recv_seq_ = 0;
  bool recv_initialized_ = false;
  // The record being read: rx_have_ bytes of rx_; then plaintext [plain_begin_, plain_end_).
  std::vector<std::byte> rx_;
  size_t rx_have_ = 0;
  size_t plain_begin_ = 0, plain_end_ = 0;
};

}  // namespace ferrox::transport::sudoku::crypto
