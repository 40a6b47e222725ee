/*
 * Encrypts and authenticates messages with a permutation over five 64-bit words, one flag choosing
 * between two variants. Seal and Open build a fresh State for each message, so the key words and
 * the flag are all that lasts between calls. Both run the same steps in a fixed order: Start mixes
 * in the nonce and associated data, Crypt transforms the buffer in place, Finish derives the tag.
 * Each step continues from the words the previous one left.
 */
#include "common/frame/ascon.hpp"

#include <array>
#include <cstring>

#include <openssl/crypto.h>

namespace ferrox::common::frame {
namespace {

struct State {
  uint64_t x[5];
};

constexpr uint64_t Rotr(uint64_t v, int n) { return (v >> n) | (v << (64 - n)); }

void Permute(State& s, int rounds) {
  uint64_t& x0 = s.x[0];
  uint64_t& x1 = s.x[1];
  uint64_t& x2 = s.x[2];
  uint64_t& x3 = s.x[3];
  uint64_t& x4 = s.x[4];
  // A shorter run uses the end of the constant sequence: rounds = 6 starts at i = 6, where the
  // constant is 0xf0 - 0x60 + 6 = 0x96.
  for (int i = 12 - rounds; i < 12; ++i) {
    x2 ^= uint64_t(0xf0 - 0x10 * i + i);
    x0 ^= x4;
    x4 ^= x3;
    x2 ^= x1;
    // All five terms are taken before any of them is applied, because each needs its neighbours'
    // old values.
    const uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
    x0 ^= t1;
    x1 ^= t2;
    x2 ^= t3;
    x3 ^= t4;
    x4 ^= t0;
    x1 ^= x0;
    x0 ^= x4;
    x3 ^= x2;
    x2 = ~x2;
    x0 ^= Rotr(x0, 19) ^ Rotr(x0, 28);
    x1 ^= Rotr(x1, 61) ^ Rotr(x1, 39);
    x2 ^= Rotr(x2, 1) ^ Rotr(x2, 6);
    x3 ^= Rotr(x3, 10) ^ Rotr(x3, 17);
    x4 ^= Rotr(x4, 7) ^ Rotr(x4, 41);
  }
}

// Reads big-endian and left-aligned: the two bytes 0x12 0x34 give 0x1234000000000000. With n = 0
// nothing is read and the result is 0, as an empty last block needs.
uint64_t Load(const std::byte* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (56 - 8 * i);
  return v;
}
void Store(std::byte* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}
// The padding bit right after `n` bytes of a word.
constexpr uint64_t Pad(size_t n) { return uint64_t{0x80} << (56 - 8 * n); }

class Ascon final : public Aead {
 public:
  Ascon(std::span<const std::byte> key, bool a) : a_(a) {
    k0_ = Load(key.data(), 8);
    k1_ = Load(key.data() + 8, 8);
  }
  size_t NonceSize() const override { return 16; }

  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    State s = Start(nonce, aad);
    Crypt(s, buf.first(n), true);
    Finish(s, buf.subspan(n, kTagSize));
  }

  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    // The tag fills the last kTagSize bytes; a shorter buffer would make the subtraction below
    // wrap.
    if (buf.size() < kTagSize) return false;
    const size_t n = buf.size() - kTagSize;
    State s = Start(nonce, aad);
    Crypt(s, buf.first(n), false);
    std::array<std::byte, kTagSize> tag;
    Finish(s, tag);
    return CRYPTO_memcmp(tag.data(), buf.data() + n, kTagSize) == 0;
  }

 private:
  size_t Rate() const { return a_ ? 16 : 8; }
  int Middle() const { return a_ ? 8 : 6; }

  State Start(std::span<const std::byte> nonce, std::span<const std::byte> aad) const {
    State s{{a_ ? 0x80800c0800000000ULL : 0x80400c0600000000ULL, k0_, k1_, Load(nonce.data(), 8),
             Load(nonce.data() + 8, 8)}};
    Permute(s, 12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // Empty associated data skips the padding block as well, while data that ends on a block
    // boundary still gets one of padding alone.
    if (!aad.empty()) {
      const size_t rate = Rate();
      while (aad.size() >= rate) {
        s.x[0] ^= Load(aad.data(), 8);
        if (a_) s.x[1] ^= Load(aad.data() + 8, 8);
        Permute(s, Middle());
        aad = aad.subspan(rate);
      }
      Absorb(s, aad);
      Permute(s, Middle());
    }
    // Flipped with or without associated data, this bit separates it from the message that
    // follows.
    s.x[4] ^= 1;
    return s;
  }

  // XORs a final partial block (0 to rate-1 bytes) and its padding into the rate.
  void Absorb(State& s, std::span<const std::byte> last) const {
    const size_t first = std::min<size_t>(last.size(), 8);
    s.x[0] ^= Load(last.data(), first);
    // The 8-byte rate leaves at most 7 bytes and stays in this branch. With the 16-byte rate, 11
    // bytes put 8 into word 0, then 3 and the padding into word 1.
    if (last.size() < 8) {
      s.x[0] ^= Pad(last.size());
    } else {
      s.x[1] ^= Load(last.data() + 8, last.size() - 8) ^ Pad(last.size() - 8);
    }
  }

  // Encrypts or decrypts in place; the rate takes the ciphertext either way.
  void Crypt(State& s, std::span<std::byte> data, bool encrypt) const {
    const size_t rate = Rate();
    while (data.size() >= rate) {
      for (size_t w = 0; w < rate / 8; ++w) {
        const uint64_t in = Load(data.data() + 8 * w, 8);
        Store(data.data() + 8 * w, s.x[w] ^ in, 8);
        s.x[w] = encrypt ? s.x[w] ^ in : in;
      }
      Permute(s, Middle());
      data = data.subspan(rate);
    }
    // The last, partial block (maybe empty) takes the padding; no permutation after it.
    for (size_t w = 0;; ++w) {
      const size_t off = 8 * w;
      if (data.size() >= off + 8) {
        const uint64_t in = Load(data.data() + off, 8);
        Store(data.data() + off, s.x[w] ^ in, 8);
        s.x[w] = encrypt ? s.x[w] ^ in : in;
        continue;
      }
      const size_t len = data.size() - off;
      const uint64_t in = Load(data.data() + off, len);
      Store(data.data() + off, s.x[w] ^ in, len);
      if (encrypt) {
        s.x[w] ^= in;
      } else {
        // Opening replaces the top len bytes with ciphertext and keeps the rest of the word,
        // matching what sealing leaves. For len = 3 the mask is 0xffffff0000000000; len = 0 is
        // split off because a shift by 64 is undefined.
        const uint64_t mask = len == 0 ? 0 : ~uint64_t{0} << (64 - 8 * len);
        s.x[w] = (s.x[w] & ~mask) | in;
      }
      s.x[w] ^= Pad(len);
      return;
    }
  }

  void Finish(State& s, std::span<std::byte> tag) const {
    // The key enters just past the rate, which covers two words in one variant and one in the
    // other.
    if (a_) {
      s.x[2] ^= k0_;
      s.x[3] ^= k1_;
    } else {
      s.x[1] ^= k0_;
      s.x[2] ^= k1_;
    }
    Permute(s, 12);
    Store(tag.data(), s.x[3] ^ k0_, 8);
    Store(tag.data() + 8, s.x[4] ^ k1_, 8);
  }

  bool a_;
  uint64_t k0_, k1_;
};

}  // namespace

AeadPtr NewAscon128(std::span<const std::byte> key, bool a) { return std::make_unique<Ascon>(key, a); }

const AeadMethod& Ascon128Method() {
  static const AeadMethod m{"ascon128", 16, 16, [](std::span<const std::byte> key) { return NewAscon128(key, false); }};
  return m;
}
const AeadMethod& Ascon128aMethod() {
  static const AeadMethod m{"ascon128a", 16, 16, [](std::span<const std::byte> key) { return NewAscon128(key, true); }};
  return m;
}

}  // namespace ferrox::common::frame
