/*
 * Builds GCM over any 16-byte block cipher that encrypts in place. The constructor derives the
 * hash key and a table of its multiples, which Mul uses for each block that Absorb takes in. Seal
 * encrypts and then tags the ciphertext; Open checks the tag over the ciphertext before
 * decrypting. Both start from the block made by Counter0, which also masks the tag.
 */
#include "transport/shadowsocks/shadowaead/gcm.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

namespace frame = common::frame;

// A field element in GCM's bit order: the top bit of hi is the coefficient of x^0 and the lowest
// bit of lo that of x^127.
struct U128 {
  uint64_t hi = 0, lo = 0;
};

U128 LoadBe(const uint8_t* p) {
  U128 v;
  for (int i = 0; i < 8; ++i) {
    v.hi = (v.hi << 8) | p[i];
    v.lo = (v.lo << 8) | p[8 + i];
  }
  return v;
}
void StoreBe(uint8_t* p, U128 v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = uint8_t(v.hi);
    p[8 + i] = uint8_t(v.lo);
    v.hi >>= 8;
    v.lo >>= 8;
  }
}

class Gcm final : public frame::Aead {
 public:
  // The cipher must be non-null and already keyed, because the hash key H is its encryption of the
  // zero block.
  explicit Gcm(std::unique_ptr<BlockCipher> cipher) : cipher_(std::move(cipher)) {
    uint8_t h[16] = {};
    cipher_->Encrypt(h);
    // Shoup's 4-bit table: table_[i] = i·H for the 16 values of a nibble.
    const U128 hv = LoadBe(h);
    table_[0] = {};
    table_[8] = hv;
    // In this bit order nibble 8 stands for 1, so entry 8 is H and entries 4, 2 and 1 are H times
    // x, x^2 and x^3. The remaining entries are sums, such as entry 5 from 4 and 1.
    for (int i = 4; i > 0; i >>= 1) table_[i] = Half(table_[i * 2]);
    for (int i = 2; i < 16; i <<= 1) {
      for (int j = 1; j < i; ++j) table_[i + j] = {table_[i].hi ^ table_[j].hi, table_[i].lo ^ table_[j].lo};
    }
    OPENSSL_cleanse(h, sizeof h);
  }
  size_t NonceSize() const override { return 12; }

  // buf needs 16 bytes beyond n for the tag. Ctr must run first, since the tag covers ciphertext.
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    uint8_t j0[16];
    Counter0(nonce, j0);
    Ctr(j0, p, n);
    Tag(j0, aad, p, n, p + n);
  }

  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < frame::kTagSize) return false;
    const size_t n = buf.size() - frame::kTagSize;
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    uint8_t j0[16], tag[16];
    Counter0(nonce, j0);
    Tag(j0, aad, p, n, tag);
    // Returning here leaves buf as it was received.
    if (CRYPTO_memcmp(tag, p + n, 16) != 0) return false;
    Ctr(j0, p, n);
    return true;
  }

 private:
  // Multiplication by x in GCM's reflected bit order.
  static U128 Half(U128 v) {
    // The bit shifted out is the x^127 term; it becomes x^128 and is folded back into the top of
    // hi.
    const bool carry = v.lo & 1;
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi = (v.hi >> 1) ^ (carry ? 0xe100000000000000ULL : 0);
    return v;
  }

  // Sets x to x·H by Horner's rule, from the last byte's low nibble to the first byte's high one.
  // Each step multiplies z by x^4 with a 4-bit shift, folds the four bits that fall out back in
  // through kReduce, and adds the table entry. The first nibble skips the shift because z is still
  // zero.
  void Mul(U128& x) const {
    static constexpr uint64_t kReduce[16] = {0x0000, 0x1c20, 0x3840, 0x2460, 0x7080, 0x6ca0, 0x48c0, 0x54e0,
                                             0xe100, 0xfd20, 0xd940, 0xc560, 0x9180, 0x8da0, 0xa9c0, 0xb5e0};
    uint8_t bytes[16];
    StoreBe(bytes, x);
    U128 z{};
    for (int i = 15; i >= 0; --i) {
      for (int shift : {0, 4}) {
        const uint8_t nib = (bytes[i] >> shift) & 0xf;
        if (i != 15 || shift != 0) {
          const uint8_t rem = z.lo & 0xf;
          z.lo = (z.lo >> 4) | (z.hi << 60);
          z.hi = (z.hi >> 4) ^ (kReduce[rem] << 48);
        }
        z.hi ^= table_[nib].hi;
        z.lo ^= table_[nib].lo;
      }
    }
    x = z;
  }

  // Pads a short last block with zeros, so 20 bytes are hashed as two blocks, the second holding 4
  // bytes and 12 zeros. Empty input leaves x unchanged.
  void Absorb(U128& x, const uint8_t* p, size_t n) const {
    for (size_t off = 0; off < n; off += 16) {
      uint8_t blk[16] = {};
      std::memcpy(blk, p + off, std::min<size_t>(16, n - off));
      const U128 v = LoadBe(blk);
      x.hi ^= v.hi;
      x.lo ^= v.lo;
      Mul(x);
    }
  }

  void Counter0(std::span<const std::byte> nonce, uint8_t* j0) const {
    std::memcpy(j0, nonce.data(), 12);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
  }

  void Ctr(const uint8_t* j0, uint8_t* p, size_t n) const {
    uint8_t ctr[16], ks[16];
    std::memcpy(ctr, j0, 16);
    // Raised before use, so data starts at counter 2; counter 1 is the block that masks the tag.
    uint32_t c = 1;
    for (size_t off = 0; off < n; off += 16) {
      ++c;
      ctr[12] = uint8_t(c >> 24);
      ctr[13] = uint8_t(c >> 16);
      ctr[14] = uint8_t(c >> 8);
      ctr[15] = uint8_t(c);
      std::memcpy(ks, ctr, 16);
      cipher_->Encrypt(ks);
      const size_t len = std::min<size_t>(16, n - off);
      for (size_t i = 0; i < len; ++i) p[off + i] ^= ks[i];
    }
  }

  // Associated data and ciphertext are padded separately, and the closing block holds both lengths
  // in bits, so 20 bytes count as 160. That keeps inputs differing only in padding or in the split
  // between the two apart.
  void Tag(const uint8_t* j0, std::span<const std::byte> aad, const uint8_t* ct, size_t n, uint8_t* out) const {
    U128 x{};
    Absorb(x, reinterpret_cast<const uint8_t*>(aad.data()), aad.size());
    Absorb(x, ct, n);
    uint8_t lens[16];
    StoreBe(lens, U128{uint64_t(aad.size()) * 8, uint64_t(n) * 8});
    Absorb(x, lens, 16);
    uint8_t s[16];
    std::memcpy(s, j0, 16);
    cipher_->Encrypt(s);
    StoreBe(out, x);
    for (int i = 0; i < 16; ++i) out[i] ^= s[i];
  }

  std::unique_ptr<BlockCipher> cipher_;
  U128 table_[16];
};

}  // namespace

// Takes ownership of the cipher, which lives as long as the returned AEAD.
frame::AeadPtr NewGcm(std::unique_ptr<BlockCipher> cipher) { return std::make_unique<Gcm>(std::move(cipher)); }

}  // namespace ferrox::transport::shadowsocks::shadowaead
