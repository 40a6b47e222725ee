/*
 * Implements AEGIS-128L and AEGIS-256 as in-place AEADs built from single AES rounds. Two state
 * structs offer the same operations, and one class template runs the mode around either. Each call
 * starts a fresh state from key and nonce, absorbs the associated data, takes keystream before
 * absorbing the plaintext of each rate block, and finally mixes in the lengths to get the tag.
 * Sealing and opening must drive the state through identical steps, or the tags differ.
 */
#include "transport/shadowsocks/shadowaead/aegis.hpp"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>

#include "transport/shadowsocks/shadowaead/block.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

namespace frame = common::frame;
using block::Block;
using block::Xor;

constexpr Block kC0 = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d, 0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
constexpr Block kC1 = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1, 0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// Both lengths in bits, each as a 64-bit little-endian number. For 5 bytes of associated data and
// a 300-byte message, b[0] is 0x28 (40), while b[8] and b[9] are 0x60 and 0x09 (2400).
Block LengthBlock(size_t ad_len, size_t msg_len) {
  Block b{};
  const uint64_t a = uint64_t(ad_len) * 8, m = uint64_t(msg_len) * 8;
  for (int i = 0; i < 8; ++i) {
    b[i] = uint8_t(a >> (8 * i));
    b[8 + i] = uint8_t(m >> (8 * i));
  }
  return b;
}

// The two variants differ in state size, rate and the keystream taps; the mode around them (rate
// blocks, zero padding, finalisation) is common. L = 2 blocks per rate for AEGIS-128L, 1 for
// AEGIS-256.
struct State128L {
  static constexpr size_t kRate = 32;
  Block s[8];

  // Each new word depends on the old value of its left neighbour, so the result is built in n
  // first; writing straight into s would feed new words into later ones. m0 enters at word 0, m1
  // at word 4.
  void Update(const Block& m0, const Block& m1) {
    Block n[8];
    n[0] = block::AesRound(s[7], Xor(s[0], m0));
    for (int i = 1; i < 8; ++i) n[i] = block::AesRound(s[i - 1], i == 4 ? Xor(s[4], m1) : s[i]);
    std::copy(n, n + 8, s);
  }
  void Init(const std::byte* key, const std::byte* nonce) {
    const Block k = block::Load(key), kn = Xor(k, block::Load(nonce));
    s[0] = kn;
    s[1] = kC1;
    s[2] = kC0;
    s[3] = kC1;
    s[4] = kn;
    s[5] = Xor(k, kC0);
    s[6] = Xor(k, kC1);
    s[7] = Xor(k, kC0);
    const Block n = block::Load(nonce);
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  void Absorb(const uint8_t* in) { Update(Load16(in), Load16(in + 16)); }
  void Keystream(uint8_t* z) const {
    const Block z0 = Xor(Xor(s[6], s[1]), block::And(s[2], s[3]));
    const Block z1 = Xor(Xor(s[2], s[5]), block::And(s[6], s[7]));
    std::copy(z0.begin(), z0.end(), z);
    std::copy(z1.begin(), z1.end(), z + 16);
  }
  void Finalize(size_t ad_len, size_t msg_len, uint8_t* tag) {
    const Block t = Xor(s[2], LengthBlock(ad_len, msg_len));
    for (int i = 0; i < 7; ++i) Update(t, t);
    // The tag is the XOR of words 0 to 6; s[7] is left out here, whereas State256 folds in all six
    // of its words.
    Block r = s[0];
    for (int i = 1; i < 7; ++i) r = Xor(r, s[i]);
    std::copy(r.begin(), r.end(), tag);
  }
  static Block Load16(const uint8_t* p) {
    Block b;
    std::copy(p, p + 16, b.begin());
    return b;
  }
};

struct State256 {
  static constexpr size_t kRate = 16;
  Block s[6];

  void Update(const Block& m) {
    Block n[6];
    n[0] = block::AesRound(s[5], Xor(s[0], m));
    for (int i = 1; i < 6; ++i) n[i] = block::AesRound(s[i - 1], s[i]);
    std::copy(n, n + 6, s);
  }
  void Init(const std::byte* key, const std::byte* nonce) {
    const Block k0 = block::Load(key), k1 = block::Load(key + 16);
    const Block n0 = block::Load(nonce), n1 = block::Load(nonce + 16);
    s[0] = Xor(k0, n0);
    s[1] = Xor(k1, n1);
    s[2] = kC1;
    s[3] = kC0;
    s[4] = Xor(k0, kC0);
    s[5] = Xor(k1, kC1);
    const Block kn0 = Xor(k0, n0), kn1 = Xor(k1, n1);
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(kn0);
      Update(kn1);
    }
  }
  void Absorb(const uint8_t* in) {
    Block b;
    std::copy(in, in + 16, b.begin());
    Update(b);
  }
  void Keystream(uint8_t* z) const {
    const Block r = Xor(Xor(Xor(s[1], s[4]), s[5]), block::And(s[2], s[3]));
    std::copy(r.begin(), r.end(), z);
  }
  void Finalize(size_t ad_len, size_t msg_len, uint8_t* tag) {
    const Block t = Xor(s[3], LengthBlock(ad_len, msg_len));
    for (int i = 0; i < 7; ++i) Update(t);
    Block r = s[0];
    for (int i = 1; i < 6; ++i) r = Xor(r, s[i]);
    std::copy(r.begin(), r.end(), tag);
  }
};

template <typename S, size_t KeySize>
class Aegis final : public frame::Aead {
 public:
  // The span must hold exactly KeySize bytes, because the copy follows its length and not the size
  // of key_.
  explicit Aegis(std::span<const std::byte> key) { std::copy(key.begin(), key.end(), key_.begin()); }
  // A plain fill of a dying object may be optimised away; OPENSSL_cleanse is not.
  ~Aegis() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  size_t NonceSize() const override { return KeySize; }

  // buf needs room for n + 16 bytes, as the tag goes right after the ciphertext. With n = 40,
  // AEGIS-128L takes blocks of 32 and 8 bytes; the second is absorbed with 24 zero bytes, but only
  // 8 bytes of output are written.
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    S s = Start(nonce, aad);
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    uint8_t z[S::kRate], blk[S::kRate];
    for (size_t off = 0; off < n; off += S::kRate) {
      const size_t len = std::min(S::kRate, n - off);
      std::fill(blk, blk + S::kRate, 0);
      std::copy(p + off, p + off + len, blk);
      s.Keystream(z);
      s.Absorb(blk);
      for (size_t i = 0; i < len; ++i) p[off + i] ^= z[i];
    }
    s.Finalize(aad.size(), n, p + n);
  }

  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    // Without this check the subtraction below would wrap around to a huge length for a buffer
    // shorter than a tag.
    if (buf.size() < frame::kTagSize) return false;
    const size_t n = buf.size() - frame::kTagSize;
    S s = Start(nonce, aad);
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    uint8_t z[S::kRate], blk[S::kRate];
    for (size_t off = 0; off < n; off += S::kRate) {
      const size_t len = std::min(S::kRate, n - off);
      s.Keystream(z);
      std::fill(blk, blk + S::kRate, 0);
      // Decrypts in place and keeps the plaintext for Absorb in one step; bytes past len stay
      // zero, matching the padding that Seal absorbed.
      for (size_t i = 0; i < len; ++i) blk[i] = p[off + i] ^= z[i];
      s.Absorb(blk);
    }
    uint8_t tag[frame::kTagSize];
    s.Finalize(aad.size(), n, tag);
    // The comparison time does not depend on where the tags differ. buf already holds decrypted
    // bytes by now, so on false the caller must discard them.
    return CRYPTO_memcmp(tag, p + n, frame::kTagSize) == 0;
  }

 private:
  // The nonce must hold NonceSize() bytes, since Init gets only a pointer and reads that many.
  // Empty associated data absorbs nothing, not even a zero block.
  S Start(std::span<const std::byte> nonce, std::span<const std::byte> aad) const {
    S s;
    s.Init(key_.data(), nonce.data());
    auto* a = reinterpret_cast<const uint8_t*>(aad.data());
    uint8_t blk[S::kRate];
    for (size_t off = 0; off < aad.size(); off += S::kRate) {
      const size_t len = std::min(S::kRate, aad.size() - off);
      std::fill(blk, blk + S::kRate, 0);
      std::copy(a + off, a + off + len, blk);
      s.Absorb(blk);
    }
    return s;
  }

  std::array<std::byte, KeySize> key_;
};

}  // namespace

const frame::AeadMethod& Aegis128LMethod() {
  // The sizes given here must agree with the template's KeySize, which fixes both the stored key
  // and NonceSize().
  static const frame::AeadMethod m{"aegis-128l", 16, 16, [](std::span<const std::byte> key) -> frame::AeadPtr {
                                     return std::make_unique<Aegis<State128L, 16>>(key);
                                   }};
  return m;
}
const frame::AeadMethod& Aegis256Method() {
  static const frame::AeadMethod m{"aegis-256", 32, 32, [](std::span<const std::byte> key) -> frame::AeadPtr {
                                     return std::make_unique<Aegis<State256, 32>>(key);
                                   }};
  return m;
}

}  // namespace ferrox::transport::shadowsocks::shadowaead
