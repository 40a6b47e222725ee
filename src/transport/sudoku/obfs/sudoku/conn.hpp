// The obfuscation connections. Conn writes every byte as the four hint bytes of one of its hint
// sets, in a random order with random padding between them, and decodes hint bytes on reading;
// it carries the uplink, and the downlink too when the pure downlink is on. PackedConn is the
// bandwidth-saving downlink: one byte per 6-bit group, with padding and an end-of-group marker.
//
// Both keep their partial decoding state (hints collected, bits held) in the object, so a read cut
// by a deadline loses nothing. Writers are serialised by a task lock held for the whole encode and
// write; one reader at a time is expected. Close and everything but Read and Write go to the
// carrier unchanged; so does CloseWrite (the wire has no end marker), which reports "not offered"
// when the carrier does not offer it, so that HalfClose can fall back to a full close.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/layer_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "transport/sudoku/obfs/sudoku/rand.hpp"
#include "transport/sudoku/obfs/sudoku/table.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {

// "INVALID_SUDOKU_MAP_MISS": a data byte that decodes to nothing.
const Error& ErrMapMiss();

// Decoded bytes not yet handed to the reader.
class PendingBuffer {
 public:
  PendingBuffer() { data_.reserve(4096); }
  size_t Available() const { return data_.size() - off_; }
  void Append(uint8_t b);
  // Room for `n` more bytes at the end, to be written and then closed with Commit at the end of
  // what was written (no other call in between).
  uint8_t* Reserve(size_t n);
  void Commit(const uint8_t* end);
  size_t Drain(std::span<std::byte> out);

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

class Conn final : public common::net::LayerConn {
 public:
  // With `record`, every raw byte read is kept for a fallback until StopRecording.
  Conn(common::net::ConnPtr carrier, TablePtr table, int padding_min, int padding_max, bool record);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;

  void StopRecording();
  // The raw bytes recorded so far (none without recording). Safe from another task than Read.
  std::vector<uint8_t> GetBufferedAndRecorded();

 private:
  TablePtr table_;
  std::vector<std::byte> raw_;
  PendingBuffer pending_;
  std::array<uint8_t, 4> hints_{};  // the clue codes of a partial set
  int hint_count_ = 0;
  std::unique_ptr<uint8_t[]> codes_;  // the clue codes of one raw read

  std::atomic<bool> recording_{false};
  std::mutex record_mu_;
  std::vector<uint8_t> recorder_;

  common::runtime::AsyncMutex write_mu_;
  std::unique_ptr<std::byte[]> write_buf_;
  size_t write_cap_ = 0;
  SudokuRand rng_;
  uint64_t padding_threshold_;
};

class PackedConn final : public common::net::LayerConn {
 public:
  PackedConn(common::net::ConnPtr carrier, TablePtr table, int padding_min, int padding_max);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  // Sends the bits still held as a last group with the end marker. Write never leaves bits held,
  // so this normally sends at most one padding byte; the server flushes before closing.
  Task<Error> Flush();

 private:
  void MaybeAddPadding();
  uint8_t PaddingByte() { return pad_pool_[rng_.Intn(static_cast<int>(pad_pool_.size()))]; }
  void AppendGroup(uint8_t group);
  void PushByte(uint8_t b);
  // Emits the 2 or 4 bits held as a last group followed by the end marker.
  void FinishGroup();

  TablePtr table_;
  const ByteLayout& layout_;
  std::vector<std::byte> raw_;
  PendingBuffer pending_;
  uint64_t read_bits_buf_ = 0;
  int read_bits_ = 0;

  common::runtime::AsyncMutex write_mu_;
  std::vector<uint8_t> out_;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
  SudokuRand rng_;
  uint64_t padding_threshold_;
  uint8_t pad_marker_;
  std::vector<uint8_t> pad_pool_;
};

}  // namespace ferrox::transport::sudoku::obfs::sudoku
