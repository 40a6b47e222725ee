#include "transport/shadowsocks/shadowaead/aez.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <sodium.h>

namespace ferrox::transport::shadowsocks::shadowaead {
// File-local helpers, in a namespace of their own so that they do not clash with a neighbour's
// helpers in a unity batch.
namespace aez_detail {

namespace frame = common::frame;
using block::Block;

constexpr size_t kAezNonceSize = 12;

// Multiplication by x in GF(2^128), the string read as one big-endian number.
Block GfDouble(const Block& b) {
  Block r;
  for (int k = 0; k < 15; ++k) r[k] = uint8_t((b[k] << 1) | (b[k + 1] >> 7));
  r[15] = uint8_t((b[15] << 1) ^ ((b[0] & 0x80) ? 0x87 : 0));
  return r;
}

// n·b for a small integer n.
Block GfTimes(uint64_t n, Block b) {
  Block r{};
  for (; n; n >>= 1) {
    if (n & 1) r = block::Xor(r, b);
    b = GfDouble(b);
  }
  return r;
}

// [n]_128: n as a 16-byte big-endian number.
Block BlockNumber(uint64_t n) {
  Block b{};
  for (int k = 0; k < 8; ++k) b[15 - k] = uint8_t(n >> (8 * k));
  return b;
}

// The first `len` (< 16) bytes of `p`, then the bit 1 and zeros.
Block PaddedBlock(const uint8_t* p, size_t len) {
  Block b{};
  std::copy(p, p + len, b.begin());
  b[len] = 0x80;
  return b;
}

void XorPrefix(uint8_t* dst, const Block& b, size_t len = 16) {
  for (size_t k = 0; k < len; ++k) dst[k] ^= b[k];
}

const uint8_t* AezBytes(std::span<const std::byte> s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool BitAt(const uint8_t* p, size_t i) { return (p[i / 8] >> (7 - i % 8)) & 1; }
void SetBitAt(uint8_t* p, size_t i, bool v) {
  const uint8_t mask = uint8_t(0x80 >> (i % 8));
  p[i / 8] = v ? uint8_t(p[i / 8] | mask) : uint8_t(p[i / 8] & ~mask);
}
// Copies `bits` bits from `src` at bit `from` to `dst` at bit `to`.
void CopyBitRange(const uint8_t* src, size_t from, uint8_t* dst, size_t to, size_t bits) {
  for (size_t k = 0; k < bits; ++k) SetBitAt(dst, to + k, BitAt(src, from + k));
}

}  // namespace aez_detail

using namespace aez_detail;

std::array<uint8_t, 48> Aez::Extract(std::span<const std::byte> key) {
  std::array<uint8_t, 48> out;
  if (key.size() == out.size()) {
    std::copy_n(AezBytes(key), out.size(), out.begin());
  } else {
    crypto_generichash(out.data(), out.size(), AezBytes(key), key.size(), nullptr, 0);
  }
  return out;
}

Aez::Aez(std::span<const std::byte> key) {
  auto k = Extract(key);
  std::copy_n(k.begin(), 16, i_.begin());
  std::copy_n(k.begin() + 16, 16, j_.begin());
  std::copy_n(k.begin() + 32, 16, l_.begin());
  OPENSSL_cleanse(k.data(), k.size());
}

Aez::~Aez() {
  OPENSSL_cleanse(i_.data(), 16);
  OPENSSL_cleanse(j_.data(), 16);
  OPENSSL_cleanse(l_.data(), 16);
}

// Round keys (0, J, I, L, 0): the offset stands in for the first.
Aez::Block Aez::E4(const Block& offset, const Block& x) const {
  Block s = block::Xor(x, offset);
  s = block::AesRound(s, j_);
  s = block::AesRound(s, i_);
  s = block::AesRound(s, l_);
  return block::AesRound(s, Block{});
}

// Round keys (0, I, J, L, I, J, L, I, J, L, I) after adding i·L.
Aez::Block Aez::E10(uint64_t i, const Block& x) const {
  Block s = block::Xor(x, GfTimes(i, l_));
  const Block* keys[3] = {&i_, &j_, &l_};
  for (int r = 0; r < 10; ++r) s = block::AesRound(s, *keys[r % 3]);
  return s;
}

// j·J ⊕ 2^⌈i/8⌉·I ⊕ (i mod 8)·L.
Aez::Block Aez::Offset(uint64_t j, uint64_t i) const {
  Block ipow = i_;
  for (uint64_t k = 0; k < (i + 7) / 8; ++k) ipow = GfDouble(ipow);
  return block::Xor(block::Xor(GfTimes(j, j_), ipow), GfTimes(i % 8, l_));
}

Aez::Block Aez::Hash(uint64_t tau_bits, Strings strings) const {
  // The tau block is the first string, under j = 3, always one full block.
  Block acc = E4(Offset(3, 1), BlockNumber(tau_bits));
  uint64_t j = 4;
  for (auto s : strings) {
    const uint8_t* p = AezBytes(s);
    const size_t full = s.size() / 16, rest = s.size() % 16;
    const Block jj = GfTimes(j, j_);
    Block ipow = i_;
    for (size_t i = 1; i <= full; ++i) {
      if (i % 8 == 1) ipow = GfDouble(ipow);
      acc = block::Xor(acc, E4(block::Xor(block::Xor(jj, ipow), GfTimes(i % 8, l_)), block::Load(s.data() + 16 * (i - 1))));
    }
    if (rest != 0 || full == 0) acc = block::Xor(acc, E4(Offset(j, 0), PaddedBlock(p + 16 * full, rest)));
    ++j;
  }
  return acc;
}

void Aez::Prf(const Block& delta, std::span<std::byte> out) const {
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  for (uint64_t i = 0; 16 * i < out.size(); ++i) {
    const Block y = E10(3, block::Xor(delta, BlockNumber(i)));
    const size_t len = std::min<size_t>(16, out.size() - 16 * i);
    std::copy_n(y.begin(), len, p + 16 * i);
  }
}

void Aez::Encipher(const Block& delta, std::span<uint8_t> data, bool decipher) const {
  if (data.size() < 32) {
    Tiny(delta, data, decipher);
  } else {
    Core(delta, data, decipher);
  }
}

// A balanced Feistel network over the two halves (bit-aligned when the length is odd), plus a
// flip of the first bit for strings under one block, so that short strings still reach every tweak.
void Aez::Tiny(const Block& delta, std::span<uint8_t> data, bool decipher) const {
  const size_t bytes = data.size(), m = 8 * bytes, n = m / 2;
  if (bytes == 0) return;
  const int rounds = bytes == 1 ? 24 : bytes == 2 ? 16 : bytes < 16 ? 10 : 8;
  const Block offset = Offset(0, bytes >= 16 ? 6 : 7);
  const Block flip_offset = Offset(0, 3);

  auto flip_first_bit = [&] {
    Block c{};
    std::copy(data.begin(), data.end(), c.begin());
    c[0] |= 0x80;
    const Block e = E4(flip_offset, block::Xor(delta, c));
    data[0] ^= uint8_t(e[0] & 0x80);
  };
  if (decipher && bytes < 16) flip_first_bit();

  Block left{}, right{};
  CopyBitRange(data.data(), 0, left.data(), 0, n);
  CopyBitRange(data.data(), n, right.data(), 0, n);
  for (int r = 0; r < rounds; ++r) {
    const int i = decipher ? rounds - 1 - r : r;
    Block in = right;
    SetBitAt(in.data(), n, true);
    Block f = E4(offset, block::Xor(block::Xor(delta, in), BlockNumber(uint64_t(i))));
    // Keep only the first n bits of the round function.
    for (size_t k = n; k < 128; ++k) SetBitAt(f.data(), k, false);
    Block next = block::Xor(left, f);
    left = right;
    right = next;
  }
  CopyBitRange(right.data(), 0, data.data(), 0, n);
  CopyBitRange(left.data(), 0, data.data(), n, n);
  if (!decipher && bytes < 16) flip_first_bit();
}

void Aez::Core(const Block& delta, std::span<uint8_t> data, bool decipher) const {
  uint8_t* p = data.data();
  const size_t len = data.size();
  const size_t d = (len - 32) % 32, pairs = (len - 32 - d) / 32;
  uint8_t* const uv = p + 32 * pairs;
  uint8_t* const x = p + len - 32;
  uint8_t* const y = p + len - 16;
  const size_t u_len = std::min<size_t>(d, 16), v_len = d - u_len;

  const Block e00 = Offset(0, 0);
  const Block e04 = Offset(0, 4), e05 = Offset(0, 5);
  // The offsets of E^{1,i} and E^{2,i}: J or 2J plus 2^⌈i/8⌉·I plus (i mod 8)·L.
  const Block j1 = j_, j2 = GfDouble(j_);
  auto pair_offset = [&](const Block& jj, const Block& ipow, size_t i) {
    return block::Xor(block::Xor(jj, ipow), GfTimes(i % 8, l_));
  };

  // First pass: each pair (a, b) becomes (W, X); X's sum is kept.
  Block sum{};
  Block ipow = i_;
  for (size_t i = 1; i <= pairs; ++i) {
    if (i % 8 == 1) ipow = GfDouble(ipow);
    uint8_t* a = p + 32 * (i - 1);
    uint8_t* b = a + 16;
    XorPrefix(a, E4(pair_offset(j1, ipow, i), block::Load(reinterpret_cast<std::byte*>(b))));
    XorPrefix(b, E4(e00, block::Load(reinterpret_cast<std::byte*>(a))));
    sum = block::Xor(sum, block::Load(reinterpret_cast<std::byte*>(b)));
  }
  auto tail_sum = [&](Block& acc) {
    if (d == 0) return;
    if (d < 16) {
      acc = block::Xor(acc, E4(e04, PaddedBlock(uv, u_len)));
    } else {
      acc = block::Xor(acc, E4(e04, block::Load(reinterpret_cast<std::byte*>(uv))));
      acc = block::Xor(acc, E4(e05, PaddedBlock(uv + 16, v_len)));
    }
  };
  tail_sum(sum);

  const Block mx = block::Load(reinterpret_cast<std::byte*>(x)), my = block::Load(reinterpret_cast<std::byte*>(y));
  const uint64_t first = decipher ? 2 : 1, second = decipher ? 1 : 2;
  const Block sx = block::Xor(block::Xor(mx, delta), block::Xor(sum, E4(Offset(0, first), my)));
  const Block sy = block::Xor(my, E10(first, sx));
  const Block s = block::Xor(sx, sy);

  // Second pass: (W, X) becomes the output pair; the sum of the Y values is kept.
  Block ysum{};
  ipow = i_;
  for (size_t i = 1; i <= pairs; ++i) {
    if (i % 8 == 1) ipow = GfDouble(ipow);
    uint8_t* a = p + 32 * (i - 1);
    uint8_t* b = a + 16;
    const Block sp = E4(pair_offset(j2, ipow, i), s);
    XorPrefix(a, sp);  // Y
    XorPrefix(b, sp);  // Z
    ysum = block::Xor(ysum, block::Load(reinterpret_cast<std::byte*>(a)));
    // (Y, Z) becomes (C, C'): C' = Y ⊕ E(Z) lands in b, C = Z ⊕ E(C') in a.
    const Block z = block::Load(reinterpret_cast<std::byte*>(b));
    const Block c2 = block::Xor(block::Load(reinterpret_cast<std::byte*>(a)), E4(e00, z));
    const Block c1 = block::Xor(z, E4(pair_offset(j1, ipow, i), c2));
    std::copy(c1.begin(), c1.end(), a);
    std::copy(c2.begin(), c2.end(), b);
  }
  if (d != 0) {
    XorPrefix(uv, E10(4, s), u_len);
    if (v_len != 0) XorPrefix(uv + 16, E10(5, s), v_len);
  }
  tail_sum(ysum);

  const Block cy = block::Xor(sx, E10(second, sy));
  const Block cx = block::Xor(block::Xor(sy, delta), block::Xor(ysum, E4(Offset(0, second), cy)));
  std::copy(cx.begin(), cx.end(), x);
  std::copy(cy.begin(), cy.end(), y);
}

void Aez::Encrypt(Strings strings, size_t tau, std::span<const std::byte> in, std::span<std::byte> out) const {
  const Block delta = Hash(8 * uint64_t(tau), strings);
  if (in.empty()) {
    Prf(delta, out.first(tau));
    return;
  }
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::memmove(p, in.data(), in.size());
  std::fill(p + in.size(), p + in.size() + tau, 0);
  Encipher(delta, {p, in.size() + tau}, false);
}

bool Aez::Decrypt(Strings strings, size_t tau, std::span<const std::byte> in, std::span<std::byte> out) const {
  if (in.size() < tau) return false;
  const Block delta = Hash(8 * uint64_t(tau), strings);
  if (in.size() == tau) {
    std::vector<std::byte> want(tau);
    Prf(delta, want);
    return CRYPTO_memcmp(want.data(), in.data(), tau) == 0;
  }
  // Deciphering needs the whole string, tag included, so it works on a copy unless in place.
  std::vector<uint8_t> copy;
  uint8_t* p = reinterpret_cast<uint8_t*>(out.data());
  if (in.data() != out.data()) {
    copy.assign(AezBytes(in), AezBytes(in) + in.size());
    p = copy.data();
  }
  Encipher(delta, {p, in.size()}, true);
  uint8_t zero = 0;
  for (size_t k = in.size() - tau; k < in.size(); ++k) zero |= p[k];
  if (p != reinterpret_cast<uint8_t*>(out.data())) std::copy_n(p, in.size() - tau, reinterpret_cast<uint8_t*>(out.data()));
  return zero == 0;
}

namespace aez_detail {

class AezAead final : public frame::Aead {
 public:
  explicit AezAead(std::span<const std::byte> key) : aez_(key) {}
  size_t NonceSize() const override { return kAezNonceSize; }

  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    const std::span<const std::byte> strings[] = {nonce, aad};
    aez_.Encrypt(strings, frame::kTagSize, buf.first(n), buf.first(n + frame::kTagSize));
  }

  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    const std::span<const std::byte> strings[] = {nonce, aad};
    return aez_.Decrypt(strings, frame::kTagSize, buf, buf);
  }

 private:
  Aez aez_;
};

}  // namespace aez_detail

const frame::AeadMethod& Aez384Method() {
  static const frame::AeadMethod m{"aez-384", 48, kAezNonceSize, [](std::span<const std::byte> key) -> frame::AeadPtr {
                                     return std::make_unique<AezAead>(key);
                                   }};
  return m;
}

}  // namespace ferrox::transport::shadowsocks::shadowaead
