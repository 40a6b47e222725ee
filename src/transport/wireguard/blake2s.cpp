/*
 * Computes BLAKE2s digests, plus the keyed MAC, HMAC and key derivation built on them. Update
 * gathers input in a 64-byte block, Compress mixes a full block into the eight-word state, and
 * Final flushes the last block and writes the digest. An object is fed by Update calls, then
 * finished once. Hash, Mac and Hmac use local objects, so nothing is shared between calls.
 */
#include "transport/wireguard/blake2s.hpp"

#include <algorithm>
#include <cstring>

namespace ferrox::transport::wireguard {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

Blake2s::Blake2s(size_t out_len, std::span<const uint8_t> key) : out_len_(out_len) {
  h_ = kIv;
  // Parameter word: output length in the low byte, key length in the next, then fanout and depth,
  // both 1. A 32-byte key with a 16-byte output gives 0x01012010, so a 16-byte digest is not a
  // prefix of the 32-byte one.
  h_[0] ^= 0x01010000u ^ (uint32_t(key.size()) << 8) ^ uint32_t(out_len);
  if (!key.empty()) {
    std::memcpy(block_.data(), key.data(), key.size());
    // The zero-padded key counts as a full first block. It stays pending because it is also the
    // last block when no data follows.
    fill_ = 64;
  }
}

void Blake2s::Compress(bool last) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block_.data() + 4 * i);
  uint32_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= uint32_t(count_);
  v[13] ^= uint32_t(count_ >> 32);
  // Marks the final block, so that it mixes differently from an inner one.
  if (last) v[14] = ~v[14];
  auto g = [&v](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 7);
  };
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    // The four calls above mix the columns of the 4x4 state, these its diagonals.
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::Update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // A full block is compressed only once more input follows: the last block is special.
    if (fill_ == 64) {
      count_ += 64;
      Compress(false);
      fill_ = 0;
    }
    // For 100 bytes into an empty block, 64 are copied first; the next pass compresses them and
    // copies the other 36.
    const size_t n = std::min(data.size(), 64 - fill_);
    std::memcpy(block_.data() + fill_, data.data(), n);
    fill_ += n;
    data = data.subspan(n);
  }
}

void Blake2s::Final(uint8_t* out) {
  // Counts real input only, not the padding: 100 bytes end at 100, not 128.
  count_ += fill_;
  // Bytes of the previous block may still lie beyond fill_.
  std::fill(block_.begin() + fill_, block_.end(), 0);
  Compress(true);
  uint8_t full[32];
  for (int i = 0; i < 8; ++i) {
    full[4 * i] = uint8_t(h_[i]);
    full[4 * i + 1] = uint8_t(h_[i] >> 8);
    full[4 * i + 2] = uint8_t(h_[i] >> 16);
    full[4 * i + 3] = uint8_t(h_[i] >> 24);
  }
  std::memcpy(out, full, out_len_);
}

Bytes32 Hash(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Blake2s h;
  h.Update(a);
  h.Update(b);
  Bytes32 out;
  h.Final(out.data());
  return out;
}

std::array<uint8_t, 16> Mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Blake2s h(16, key);
  h.Update(data);
  std::array<uint8_t, 16> out;
  h.Final(out.data());
  return out;
}

Bytes32 Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 64> k{};
  // A key over 64 bytes is replaced by its hash; either way the rest of k stays zero.
  if (key.size() > 64) {
    const Bytes32 hk = Hash(key);
    std::memcpy(k.data(), hk.data(), hk.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, 64> pad;
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Blake2s inner;
  inner.Update(pad);
  inner.Update(data);
  Bytes32 ih;
  inner.Final(ih.data());
  for (size_t i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Blake2s outer;
  outer.Update(pad);
  outer.Update(ih);
  Bytes32 out;
  outer.Final(out.data());
  return out;
}

// Each output after the first is the HMAC under t0 of the previous output and a counter byte: t2
// covers t1 followed by 2. A null t2 ends the chain even if t3 is given. Since t0 is computed
// before the first write, key and input may alias an output.
void Kdf(std::span<const uint8_t> key, std::span<const uint8_t> input, Bytes32* t1, Bytes32* t2, Bytes32* t3) {
  const Bytes32 t0 = Hmac(key, input);
  const uint8_t one = 1;
  *t1 = Hmac(t0, std::span(&one, 1));
  if (!t2) return;
  uint8_t buf[33];
  std::memcpy(buf, t1->data(), 32);
  buf[32] = 2;
  *t2 = Hmac(t0, buf);
  if (!t3) return;
  std::memcpy(buf, t2->data(), 32);
  buf[32] = 3;
  *t3 = Hmac(t0, buf);
}

}  // namespace ferrox::transport::wireguard
