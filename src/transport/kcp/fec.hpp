// Forward error correction between the packet cipher and KCP: every KCP packet leaves as a data
// shard at once, and after each group's k data shards m Reed-Solomon parity shards follow, so a
// receiver rebuilds up to m lost packets of a group without waiting for a retransmission.
//
// Shard layout (little-endian): seqid u32, flag u16 (kFecData or kFecParity), then for a data
// shard a size u16 (2 + KCP bytes) and the KCP bytes, for a parity shard the parity bytes. Parity
// covers each data shard from its size field on, zero-padded to the group's longest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace ferrox::transport::kcp {

inline constexpr uint16_t kFecData = 0xF1;
inline constexpr uint16_t kFecParity = 0xF2;
inline constexpr size_t kFecHeader = 6;          // seqid and flag
inline constexpr size_t kFecDataHeader = 8;      // and a data shard's size field
inline constexpr size_t kMaxShards = 256;

// Whether a decrypted payload carries FEC shards rather than bare KCP segments (whose command
// byte and fragment count sit where the flag would be).
bool IsFecPacket(std::span<const std::byte> payload);

// A systematic Reed-Solomon code over GF(2^8) (polynomial 0x11D): the Vandermonde matrix made
// systematic, so the first k rows of the encoding matrix are the identity.
class ReedSolomon {
 public:
  // k data and m parity shards; k >= 1, m >= 1, k + m <= 256.
  static Result<ReedSolomon> Make(size_t k, size_t m);
  ReedSolomon() = default;

  size_t data_shards() const { return k_; }
  size_t parity_shards() const { return m_; }
  // Coefficient of data shard `col` in parity shard `row`.
  uint8_t ParityCoefficient(size_t row, size_t col) const { return matrix_[(k_ + row) * k_ + col]; }

  // Fills `parity` (m spans of the data shards' common length) from `data` (k spans).
  void Encode(std::span<const std::span<const std::byte>> data, std::span<const std::span<std::byte>> parity) const;
  // Rebuilds the missing data shards. `shards` holds n entries of one common length, `present`
  // which of them arrived; at least k must have. Missing data shards are written in place.
  bool Reconstruct(std::span<const std::span<std::byte>> shards, const std::vector<bool>& present) const;

 private:
  size_t k_ = 0, m_ = 0;
  std::vector<uint8_t> matrix_;  // (k + m) x k, row-major
};

// The sending side: numbers shards and emits parity after every k-th data shard.
class FecEncoder {
 public:
  // Receives one FEC-layer payload (header included), valid only during the call.
  using Output = std::function<void(std::span<const std::byte>)>;
  FecEncoder(ReedSolomon rs, Output output);

  // Sends `kcp` as a data shard, then the group's parity when it completes.
  void Encode(std::span<const std::byte> kcp);

 private:
  void Header(std::vector<std::byte>& out, uint16_t flag);

  ReedSolomon rs_;
  Output output_;
  uint32_t next_ = 0;
  uint32_t paws_;
  size_t in_group_ = 0;
  size_t max_len_ = 0;
  std::vector<std::vector<std::byte>> shards_;  // the group's regions from the size field on
  std::vector<std::byte> packet_;
};

// The receiving side: hands data shards on at once and rebuilds lost ones from parity.
class FecDecoder {
 public:
  // `regular`: the bytes arrived as they are (false: rebuilt from parity).
  using Deliver = std::function<void(std::span<const std::byte> kcp, bool regular)>;
  FecDecoder(ReedSolomon rs, Deliver deliver);

  // Takes one FEC-layer payload. False: malformed, dropped.
  bool Decode(std::span<const std::byte> payload, int64_t now_ms);

 private:
  struct Group {
    uint32_t base = 0;
    int64_t born = 0;
    size_t data_count = 0;
    size_t count = 0;
    bool done = false;
    std::vector<bool> present;
    std::vector<std::vector<std::byte>> shards;
  };
  Group& Find(uint32_t base, int64_t now_ms);
  void Recover(Group& g);

  ReedSolomon rs_;
  Deliver deliver_;
  size_t n_;
  std::deque<Group> groups_;  // newest last, at most a few
};

}  // namespace ferrox::transport::kcp
