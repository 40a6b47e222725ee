/*
 * Expands a key into a table of round keys once, then encrypts 16-byte blocks from that table, and
 * wraps the cipher in GCM as three methods that differ in name and key length. Encryption only
 * reads the table, so one object serves for a whole run of blocks. No decryption is written, since
 * GCM runs its block cipher forwards for both sealing and opening.
 */
#include "transport/shadowsocks/shadowaead/lea.hpp"

#include <array>
#include <bit>
#include <vector>

#include <openssl/crypto.h>

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

namespace frame = common::frame;

constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

class Lea final : public BlockCipher {
 public:
  explicit Lea(std::span<const std::byte> key) {
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    const size_t words = key.size() / 4;
    uint32_t t[8];
    for (size_t i = 0; i < words; ++i) t[i] = Le32(k + 4 * i);
    rounds_ = words == 4 ? 24 : words == 6 ? 28 : 32;
    for (int i = 0; i < rounds_; ++i) {
      auto& rk = rk_[i];
      if (words == 4) {
        const uint32_t d = kDelta[i % 4];
        t[0] = std::rotl(t[0] + std::rotl(d, i), 1);
        t[1] = std::rotl(t[1] + std::rotl(d, i + 1), 3);
        t[2] = std::rotl(t[2] + std::rotl(d, i + 2), 6);
        t[3] = std::rotl(t[3] + std::rotl(d, i + 3), 11);
        // A 16-byte key yields four new words a round; t[1] fills three of the six slots, so
        // Encrypt needs no branch on key length.
        rk = {t[0], t[1], t[2], t[1], t[3], t[1]};
      } else if (words == 6) {
        const uint32_t d = kDelta[i % 6];
        static constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
        for (int j = 0; j < 6; ++j) {
          t[j] = std::rotl(t[j] + std::rotl(d, i + j), kRot[j]);
          rk[j] = t[j];
        }
      } else {
        const uint32_t d = kDelta[i % 8];
        static constexpr int kRot[6] = {1, 3, 6, 11, 13, 17};
        for (int j = 0; j < 6; ++j) {
          // Eight words are updated six at a time, so the window slides: round 0 changes t[0] to
          // t[5], round 1 changes t[6], t[7] and t[0] to t[3].
          uint32_t& w = t[(6 * i + j) % 8];
          // The count i + j reaches 31 + 5 = 36, which std::rotl takes modulo 32, here 4.
          w = std::rotl(w + std::rotl(d, i + j), kRot[j]);
          rk[j] = w;
        }
      }
    }
    OPENSSL_cleanse(t, sizeof t);
  }
  ~Lea() override { OPENSSL_cleanse(rk_, sizeof rk_); }

  void Encrypt(uint8_t* b) const override {
    uint32_t x0 = Le32(b), x1 = Le32(b + 4), x2 = Le32(b + 8), x3 = Le32(b + 12);
    for (int i = 0; i < rounds_; ++i) {
      const auto& rk = rk_[i];
      // All three sums read the old words, so the results wait in n0 to n2 until x3 has taken the
      // old x0.
      const uint32_t n0 = std::rotl((x0 ^ rk[0]) + (x1 ^ rk[1]), 9);
      const uint32_t n1 = std::rotr((x1 ^ rk[2]) + (x2 ^ rk[3]), 5);
      const uint32_t n2 = std::rotr((x2 ^ rk[4]) + (x3 ^ rk[5]), 3);
      x3 = x0;
      x0 = n0;
      x1 = n1;
      x2 = n2;
    }
    PutLe32(b, x0);
    PutLe32(b + 4, x1);
    PutLe32(b + 8, x2);
    PutLe32(b + 12, x3);
  }

 private:
  int rounds_ = 0;
  std::array<uint32_t, 6> rk_[32];
};

frame::AeadPtr MakeLeaGcm(std::span<const std::byte> key) { return NewGcm(NewLea(key)); }

}  // namespace

std::unique_ptr<BlockCipher> NewLea(std::span<const std::byte> key) { return std::make_unique<Lea>(key); }

const frame::AeadMethod& Lea128GcmMethod() {
  static const frame::AeadMethod m{"lea-128-gcm", 16, 12, MakeLeaGcm};
  return m;
}
const frame::AeadMethod& Lea192GcmMethod() {
  static const frame::AeadMethod m{"lea-192-gcm", 24, 12, MakeLeaGcm};
  return m;
}
const frame::AeadMethod& Lea256GcmMethod() {
  static const frame::AeadMethod m{"lea-256-gcm", 32, 12, MakeLeaGcm};
  return m;
}

}  // namespace ferrox::transport::shadowsocks::shadowaead
