/*
 * Generates a keystream from key, counter and nonce and XORs it over data, so the same call
 * encrypts and decrypts. ChaChaXor asks ChaChaBlock for one block per 64 bytes under a rising
 * counter, and nothing is kept between calls.
 */
#include "common/frame/chacha.hpp"

#include <cstring>

namespace ferrox::common::frame {
namespace {

inline uint32_t Load32(const std::byte* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b, d ^= a, d = Rotl(d, 16);
  c += d, b ^= c, b = Rotl(b, 12);
  a += b, d ^= a, d = Rotl(d, 8);
  c += d, b ^= c, b = Rotl(b, 7);
}

}  // namespace

void ChaChaBlock(int rounds, std::span<const std::byte, 32> key, uint32_t counter,
                 std::span<const std::byte, 12> nonce, std::span<std::byte, 64> out) {
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = Load32(key.data() + 4 * i);
  in[12] = counter;
  for (int i = 0; i < 3; ++i) in[13 + i] = Load32(nonce.data() + 4 * i);
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  // Each pass does two rounds, first on columns and then on diagonals: rounds = 8 makes four
  // passes, and an odd count would be rounded up.
  for (int r = 0; r < rounds; r += 2) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) {
    // The rounds alone can be run backwards; adding the input words prevents recovering the key
    // from a block that way.
    uint32_t v = x[i] + in[i];
    out[4 * i] = static_cast<std::byte>(v);
    out[4 * i + 1] = static_cast<std::byte>(v >> 8);
    out[4 * i + 2] = static_cast<std::byte>(v >> 16);
    out[4 * i + 3] = static_cast<std::byte>(v >> 24);
  }
}

void ChaChaXor(int rounds, std::span<const std::byte, 32> key, uint32_t counter,
               std::span<const std::byte, 12> nonce, std::span<std::byte> data) {
  std::byte block[64];
  for (size_t off = 0; off < data.size(); off += 64, ++counter) {
    ChaChaBlock(rounds, key, counter, nonce, block);
    // Unused bytes of a short last block are dropped, so a stream split over several calls must be
    // cut at multiples of 64 bytes, with the counter moved on to match.
    size_t n = std::min<size_t>(64, data.size() - off);
    for (size_t i = 0; i < n; ++i) data[off + i] ^= block[i];
  }
}

}  // namespace ferrox::common::frame
