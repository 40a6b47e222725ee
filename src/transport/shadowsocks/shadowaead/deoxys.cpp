#include "transport/shadowsocks/shadowaead/deoxys.hpp"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>

#include "transport/shadowsocks/shadowaead/block.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

namespace frame = common::frame;
using block::Block;

constexpr size_t kNonceSize = 15;

// The tweakey byte permutation h: the new byte i is the old byte kH[i].
constexpr int kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};

Block PermuteH(const Block& in) {
  Block out;
  for (int i = 0; i < 16; ++i) out[i] = in[kH[i]];
  return out;
}
uint8_t Lfsr2(uint8_t x) { return uint8_t((x << 1) | (((x >> 7) ^ (x >> 5)) & 1)); }
uint8_t Lfsr3(uint8_t x) { return uint8_t((x >> 1) | (((x << 7) ^ (x << 1)) & 0x80)); }

// The round constant of round i: column 0 holds 1, 2, 4, 8 and column 1 the constant 0x2f·2^i of
// the AES field in every row (state bytes are column-major).
Block RoundConstant(int round) {
  uint8_t rc = 0x2f;
  for (int i = 0; i < round; ++i) rc = block::Xtime(rc);
  Block b{};
  for (int r = 0; r < 4; ++r) {
    b[r] = uint8_t(1 << r);
    b[4 + r] = rc;
  }
  return b;
}

// The tweak word of every round (TK1 only moves by h).
std::array<Block, 17> TweakWords(const uint8_t tweak[16]) {
  std::array<Block, 17> out;
  std::copy(tweak, tweak + 16, out[0].begin());
  for (size_t i = 1; i < out.size(); ++i) out[i] = PermuteH(out[i - 1]);
  return out;
}

}  // namespace

DeoxysBc384::DeoxysBc384(std::span<const std::byte> key) {
  // The key's first half is TK3 and its second half TK2.
  Block tk3 = block::Load(key.data()), tk2 = block::Load(key.data() + 16);
  for (int r = 0; r <= kRounds; ++r) {
    key_part_[r] = block::Xor(block::Xor(tk2, tk3), RoundConstant(r));
    for (auto& b : tk2) b = Lfsr2(b);
    for (auto& b : tk3) b = Lfsr3(b);
    tk2 = PermuteH(tk2);
    tk3 = PermuteH(tk3);
  }
}

DeoxysBc384::~DeoxysBc384() { OPENSSL_cleanse(key_part_.data(), sizeof(key_part_)); }

void DeoxysBc384::Encrypt(const uint8_t tweak[16], uint8_t data[16]) const {
  const auto tk1 = TweakWords(tweak);
  Block s;
  std::copy(data, data + 16, s.begin());
  s = block::Xor(s, block::Xor(key_part_[0], tk1[0]));
  for (int r = 1; r <= kRounds; ++r) s = block::AesRound(s, block::Xor(key_part_[r], tk1[r]));
  std::copy(s.begin(), s.end(), data);
}

namespace {

// Tweak prefixes (the high four bits of the first tweak byte) of the mode's block kinds.
enum Prefix : uint8_t {
  kMessage = 0x0,
  kTag = 0x1,
  kAad = 0x2,
  kMessagePartial = 0x4,
  kAadPartial = 0x6,
};

void IndexTweak(uint8_t prefix, uint64_t index, uint8_t tweak[16]) {
  std::fill(tweak, tweak + 16, 0);
  tweak[0] = uint8_t(prefix << 4);
  for (int i = 0; i < 8; ++i) tweak[15 - i] = uint8_t(index >> (8 * i));
}

class DeoxysII final : public frame::Aead {
 public:
  explicit DeoxysII(std::span<const std::byte> key) : bc_(key) {}
  size_t NonceSize() const override { return kNonceSize; }

  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    uint8_t tag[16];
    Tag(nonce, aad, p, n, tag);
    Stream(nonce, tag, p, n);
    std::copy(tag, tag + 16, p + n);
  }

  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < frame::kTagSize) return false;
    const size_t n = buf.size() - frame::kTagSize;
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    Stream(nonce, p + n, p, n);
    uint8_t tag[16];
    Tag(nonce, aad, p, n, tag);
    return CRYPTO_memcmp(tag, p + n, 16) == 0;
  }

 private:
  // The sum of the encrypted full and padded blocks of `data`, each under its index.
  void Absorb(const uint8_t* data, size_t n, uint8_t full, uint8_t partial, uint8_t sum[16]) const {
    uint8_t tweak[16], b[16];
    uint64_t i = 0;
    for (; (i + 1) * 16 <= n; ++i) {
      IndexTweak(full, i, tweak);
      std::copy(data + 16 * i, data + 16 * i + 16, b);
      bc_.Encrypt(tweak, b);
      for (int k = 0; k < 16; ++k) sum[k] ^= b[k];
    }
    const size_t rest = n - 16 * i;
    if (rest == 0) return;
    std::fill(b, b + 16, 0);
    std::copy(data + 16 * i, data + n, b);
    b[rest] = 0x80;
    IndexTweak(partial, i, tweak);
    bc_.Encrypt(tweak, b);
    for (int k = 0; k < 16; ++k) sum[k] ^= b[k];
  }

  void Tag(std::span<const std::byte> nonce, std::span<const std::byte> aad, const uint8_t* msg, size_t n,
           uint8_t tag[16]) const {
    std::fill(tag, tag + 16, 0);
    Absorb(reinterpret_cast<const uint8_t*>(aad.data()), aad.size(), kAad, kAadPartial, tag);
    Absorb(msg, n, kMessage, kMessagePartial, tag);
    uint8_t tweak[16];
    tweak[0] = uint8_t(kTag << 4);
    std::copy_n(reinterpret_cast<const uint8_t*>(nonce.data()), kNonceSize, tweak + 1);
    bc_.Encrypt(tweak, tag);
  }

  // XORs the keystream of `tag` into `data`: block i is the encryption of 0 || nonce under the tag,
  // its top bit set, with i added into its low eight bytes.
  void Stream(std::span<const std::byte> nonce, const uint8_t tag[16], uint8_t* data, size_t n) const {
    uint8_t base[16], tweak[16], ks[16];
    std::copy(tag, tag + 16, base);
    base[0] |= 0x80;
    for (uint64_t i = 0; 16 * i < n; ++i) {
      std::copy(base, base + 16, tweak);
      for (int k = 0; k < 8; ++k) tweak[15 - k] ^= uint8_t(i >> (8 * k));
      ks[0] = 0;
      std::copy_n(reinterpret_cast<const uint8_t*>(nonce.data()), kNonceSize, ks + 1);
      bc_.Encrypt(tweak, ks);
      const size_t len = std::min<size_t>(16, n - 16 * i);
      for (size_t k = 0; k < len; ++k) data[16 * i + k] ^= ks[k];
    }
  }

  DeoxysBc384 bc_;
};

}  // namespace

const frame::AeadMethod& DeoxysII256Method() {
  static const frame::AeadMethod m{"deoxys-ii-256-128", 32, kNonceSize,
                                   [](std::span<const std::byte> key) -> frame::AeadPtr {
                                     return std::make_unique<DeoxysII>(key);
                                   }};
  return m;
}

}  // namespace ferrox::transport::shadowsocks::shadowaead
