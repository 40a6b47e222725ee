/*
 * Generates a keystream from eight state words and eight counters and uses it, with Poly1305, to
 * seal and open messages. The constructor mixes key and IV into the state, Next advances it by one
 * step, and Xor draws 16 bytes from each step. The AEAD builds a new generator for each message,
 * takes the one-time MAC key from the front of the keystream and goes on with the same generator
 * for the data, so the order of the Xor calls is fixed.
 */
#include "transport/shadowsocks/shadowaead/rabbit.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <sodium.h>

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

namespace frame = common::frame;

uint32_t Le32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The sum wraps at 32 bits before it is widened; the 64-bit square is then folded by XORing its
// halves.
uint32_t G(uint32_t x, uint32_t c) {
  const uint64_t s = uint64_t(x + c) * uint64_t(x + c);
  return uint32_t(s) ^ uint32_t(s >> 32);
}

}  // namespace

Rabbit::Rabbit(std::span<const std::byte> key, std::span<const std::byte> iv) {
  const uint32_t k0 = Le32(key.data()), k1 = Le32(key.data() + 4), k2 = Le32(key.data() + 8),
                 k3 = Le32(key.data() + 12);
  x_[0] = k0;
  x_[2] = k1;
  x_[4] = k2;
  x_[6] = k3;
  x_[1] = (k3 << 16) | (k2 >> 16);
  x_[3] = (k0 << 16) | (k3 >> 16);
  x_[5] = (k1 << 16) | (k0 >> 16);
  x_[7] = (k2 << 16) | (k1 >> 16);
  c_[0] = std::rotl(k2, 16);
  c_[2] = std::rotl(k3, 16);
  c_[4] = std::rotl(k0, 16);
  c_[6] = std::rotl(k1, 16);
  c_[1] = (k0 & 0xffff0000) | (k1 & 0xffff);
  c_[3] = (k1 & 0xffff0000) | (k2 & 0xffff);
  c_[5] = (k2 & 0xffff0000) | (k3 & 0xffff);
  c_[7] = (k3 & 0xffff0000) | (k0 & 0xffff);
  for (int i = 0; i < 4; ++i) Next();
  // Counter i takes state word i + 4 modulo 8, so c_[5] is XORed with x_[1].
  for (int i = 0; i < 8; ++i) c_[i] ^= x_[(i + 4) & 7];
  // An empty IV leaves the state as the key made it; otherwise 8 bytes are read.
  if (!iv.empty()) {
    const uint32_t i0 = Le32(iv.data()), i2 = Le32(iv.data() + 4);
    // With i0 = 0x11112222 and i2 = 0x33334444, i1 is 0x33331111 and i3 is 0x44442222.
    const uint32_t i1 = (i0 >> 16) | (i2 & 0xffff0000), i3 = (i2 << 16) | (i0 & 0xffff);
    const uint32_t ivw[4] = {i0, i1, i2, i3};
    for (int i = 0; i < 8; ++i) c_[i] ^= ivw[i & 3];
    for (int i = 0; i < 4; ++i) Next();
  }
}

Rabbit::~Rabbit() {
  OPENSSL_cleanse(x_, sizeof x_);
  OPENSSL_cleanse(c_, sizeof c_);
  OPENSSL_cleanse(block_, sizeof block_);
}

void Rabbit::Next() {
  static constexpr uint32_t kA[8] = {0x4d34d34d, 0xd34d34d3, 0x34d34d34, 0x4d34d34d,
                                     0xd34d34d3, 0x34d34d34, 0x4d34d34d, 0xd34d34d3};
  for (int i = 0; i < 8; ++i) {
    // The carry outlives the call: what overflows from c_[7] is added to c_[0] in the next step.
    const uint64_t t = uint64_t(c_[i]) + kA[i] + carry_;
    c_[i] = uint32_t(t);
    carry_ = uint32_t(t >> 32);
  }
  uint32_t g[8];
  // All of g is computed before x_ changes, as each new state word mixes three of its values.
  for (int i = 0; i < 8; ++i) g[i] = G(x_[i], c_[i]);
  x_[0] = g[0] + std::rotl(g[7], 16) + std::rotl(g[6], 16);
  x_[1] = g[1] + std::rotl(g[0], 8) + g[7];
  x_[2] = g[2] + std::rotl(g[1], 16) + std::rotl(g[0], 16);
  x_[3] = g[3] + std::rotl(g[2], 8) + g[1];
  x_[4] = g[4] + std::rotl(g[3], 16) + std::rotl(g[2], 16);
  x_[5] = g[5] + std::rotl(g[4], 8) + g[3];
  x_[6] = g[6] + std::rotl(g[5], 16) + std::rotl(g[4], 16);
  x_[7] = g[7] + std::rotl(g[6], 8) + g[5];
}

void Rabbit::Xor(std::span<uint8_t> data) {
  for (uint8_t& b : data) {
    // used_ starts at 16, so the first byte asks for a block; bytes left over serve the next call.
    if (used_ == 16) {
      Next();
      const uint32_t s[4] = {x_[0] ^ (x_[5] >> 16) ^ (x_[3] << 16), x_[2] ^ (x_[7] >> 16) ^ (x_[5] << 16),
                             x_[4] ^ (x_[1] >> 16) ^ (x_[7] << 16), x_[6] ^ (x_[3] >> 16) ^ (x_[1] << 16)};
      for (int i = 0; i < 16; ++i) block_[i] = uint8_t(s[i / 4] >> (8 * (i % 4)));
      used_ = 0;
    }
    b ^= block_[used_++];
  }
}

namespace {

class RabbitPoly1305 final : public frame::Aead {
 public:
  explicit RabbitPoly1305(std::span<const std::byte> key) { std::memcpy(key_, key.data(), 16); }
  ~RabbitPoly1305() override { OPENSSL_cleanse(key_, sizeof key_); }
  size_t NonceSize() const override { return 8; }

  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    Rabbit r(std::span<const std::byte>(key_, 16), nonce.first(8));
    // XORing into zeros yields raw keystream. These 32 bytes are two whole blocks, so the data
    // starts on the third.
    uint8_t otk[32] = {};
    r.Xor(otk);
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    r.Xor({p, n});
    // The tag covers the ciphertext, so it comes after the XOR; it goes right behind the data, so
    // buf needs n + 16 bytes.
    Mac(otk, aad, p, n, p + n);
    OPENSSL_cleanse(otk, sizeof otk);
  }

  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < frame::kTagSize) return false;
    const size_t n = buf.size() - frame::kTagSize;
    Rabbit r(std::span<const std::byte>(key_, 16), nonce.first(8));
    uint8_t otk[32] = {}, tag[16];
    r.Xor(otk);
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    Mac(otk, aad, p, n, tag);
    OPENSSL_cleanse(otk, sizeof otk);
    // The comparison takes the same time wherever the bytes differ, and on a mismatch buf still
    // holds the ciphertext.
    if (CRYPTO_memcmp(tag, p + n, 16) != 0) return false;
    r.Xor({p, n});
    return true;
  }

 private:
  static void Mac(const uint8_t* otk, std::span<const std::byte> aad, const uint8_t* ct, size_t n, uint8_t* tag) {
    static const uint8_t kZeros[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, otk);
    crypto_onetimeauth_poly1305_update(&st, reinterpret_cast<const uint8_t*>(aad.data()), aad.size());
    // The outer modulo drops the padding when nothing is missing: 20 bytes get 12 zeros, 32 get
    // none.
    crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - aad.size() % 16) % 16);
    crypto_onetimeauth_poly1305_update(&st, ct, n);
    crypto_onetimeauth_poly1305_update(&st, kZeros, (16 - n % 16) % 16);
    uint8_t lens[16];
    for (int i = 0; i < 8; ++i) {
      lens[i] = uint8_t(uint64_t(aad.size()) >> (8 * i));
      lens[8 + i] = uint8_t(uint64_t(n) >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lens, 16);
    crypto_onetimeauth_poly1305_final(&st, tag);
  }

  std::byte key_[16];
};

}  // namespace

const frame::AeadMethod& Rabbit128Poly1305Method() {
  static const frame::AeadMethod m{"rabbit128-poly1305", 16, 8, [](std::span<const std::byte> key) -> frame::AeadPtr {
                                     return std::make_unique<RabbitPoly1305>(key);
                                   }};
  return m;
}

}  // namespace ferrox::transport::shadowsocks::shadowaead
