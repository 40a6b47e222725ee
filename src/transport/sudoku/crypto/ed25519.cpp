/*
 * Turns private key text into a public point and brings encoded points into canonical form.
 * RecoverPublicKey runs in stages: hex text to bytes, bytes to one or two range-checked scalars,
 * then one multiplication of the base point by libsodium. CanonicalPoint is independent of that
 * path: it solves the curve equation with OpenSSL numbers, using a Field it builds for the call.
 * No state is kept between calls.
 */
#include "transport/sudoku/crypto/ed25519.hpp"

#include <sodium.h>

#include <cstring>
#include <memory>

#include <openssl/bn.h>

#include "common/utils/hash.hpp"

namespace ferrox::transport::sudoku::crypto {
namespace {

using Scalar = std::array<uint8_t, 32>;

// The group order L, little-endian.
constexpr Scalar kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

Result<std::vector<uint8_t>> DecodeHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    // A missing last digit counts as 0 here, so a lone digit is first checked itself: "abg"
    // reports position 2, while "abc" reports the odd length.
    const int lo = i + 1 < hex.size() ? nibble(hex[i + 1]) : 0;
    if (hi < 0 || lo < 0) return Error::Format("not a hexadecimal digit at {}", hi < 0 ? i : i + 1);
    if (i + 1 == hex.size()) return Error::New("odd number of hexadecimal digits");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Reads 32 bytes from p and compares them with L from the most significant byte down; the first
// differing byte decides. A top byte of 0x0f is accepted at once, and 0x10 leaves the decision to
// the lower bytes. L itself runs through the loop without a difference and is refused.
Result<Scalar> CanonicalScalar(const uint8_t* p) {
  Scalar s;
  std::memcpy(s.data(), p, s.size());
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return s;
    if (s[i] > kOrder[i]) break;
  }
  return Error::New("scalar is not below the group order");
}

Point BaseMul(const Scalar& s) {
  Point p{};
  // libsodium refuses the zero scalar, whose product is the neutral element.
  if (sodium_is_zero(s.data(), s.size())) {
    // The neutral element is (0, 1): y = 1 in little-endian form, with the sign bit of x clear.
    p[0] = 1;
    return p;
  }
  // Clamping would change bits of the scalar, and the product for a split key would no longer be
  // that of r + k.
  crypto_scalarmult_ed25519_base_noclamp(p.data(), s.data());
  return p;
}

// Field arithmetic modulo p = 2^255 - 19 on OpenSSL's numbers: a key decodes once per
// configuration, so clarity wins over speed.
struct Field {
  using Num = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{BN_CTX_new(), BN_CTX_free};
  Num p = New(), d = New(), sqrt_m1 = New(), exp = New();

  static Num New() { return Num(BN_new(), BN_free); }
  Field() {
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    // d = -121665 / 121666
    Num a = New(), b = New();
    BN_set_word(a.get(), 121665);
    // p - 121665 stands for -121665, which keeps the operand non-negative.
    BN_sub(a.get(), p.get(), a.get());
    BN_set_word(b.get(), 121666);
    BN_mod_inverse(b.get(), b.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), a.get(), b.get(), p.get(), ctx.get());
    // sqrt(-1) = 2^((p-1)/4)
    Num two = New(), e = New();
    BN_set_word(two.get(), 2);
    BN_sub_word(BN_copy(e.get(), p.get()), 1);
    // p leaves remainder 5 on division by 8, so p - 1 divides by 4 and p - 5 by 8, and both shifts
    // are exact.
    BN_rshift(e.get(), e.get(), 2);
    BN_mod_exp(sqrt_m1.get(), two.get(), e.get(), p.get(), ctx.get());
    // (p - 5) / 8
    BN_sub_word(BN_copy(exp.get(), p.get()), 5);
    BN_rshift(exp.get(), exp.get(), 3);
  }
  void Mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { BN_mod_mul(r, a, b, p.get(), ctx.get()); }
};

}  // namespace

std::optional<Point> CanonicalPoint(std::span<const uint8_t, 32> encoded) {
  Field f;
  std::array<uint8_t, 32> le;
  std::copy(encoded.begin(), encoded.end(), le.begin());
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  auto y = Field::New(), y2 = Field::New(), u = Field::New(), v = Field::New(), t = Field::New(),
       x = Field::New(), w = Field::New();
  BN_lebin2bn(le.data(), 32, y.get());
  // A y at or above p is reduced here: p + 1 becomes 1.
  BN_nnmod(y.get(), y.get(), f.p.get(), f.ctx.get());
  f.Mul(y2.get(), y.get(), y.get());
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), f.p.get(), f.ctx.get());  // y^2 - 1
  f.Mul(v.get(), f.d.get(), y2.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), f.p.get(), f.ctx.get());  // d y^2 + 1
  // x = u v^3 (u v^7)^((p-5)/8)
  f.Mul(t.get(), v.get(), v.get());
  f.Mul(t.get(), t.get(), v.get());  // v^3
  f.Mul(w.get(), t.get(), t.get());
  f.Mul(w.get(), w.get(), v.get());  // v^7
  f.Mul(w.get(), w.get(), u.get());
  BN_mod_exp(w.get(), w.get(), f.exp.get(), f.p.get(), f.ctx.get());
  f.Mul(x.get(), u.get(), t.get());
  f.Mul(x.get(), x.get(), w.get());
  // Check v x^2 = +-u.
  f.Mul(t.get(), x.get(), x.get());
  f.Mul(t.get(), t.get(), v.get());
  // If v x^2 = u, x is already the root. If it is -u, multiplying x by sqrt(-1) flips the sign.
  // Otherwise u / v has no square root and no point has this y.
  if (BN_cmp(t.get(), u.get()) != 0) {
    BN_mod_sub(w.get(), f.p.get(), u.get(), f.p.get(), f.ctx.get());
    if (BN_cmp(t.get(), w.get()) != 0) return std::nullopt;
    f.Mul(x.get(), x.get(), f.sqrt_m1.get());
  }
  // x and p - x differ in parity because p is odd, so one of them matches the sign bit. Zero has
  // no such partner and stays, which drops a sign bit set on it.
  if (BN_is_odd(x.get()) != sign && !BN_is_zero(x.get())) BN_sub(x.get(), f.p.get(), x.get());
  Point out{};
  BN_bn2lebinpad(y.get(), out.data(), 32);
  if (BN_is_odd(x.get())) out[31] |= 0x80;
  return out;
}

Result<Point> RecoverPublicKey(std::string_view hex) {
  auto raw = DecodeHex(hex);
  if (!raw) return Error::Wrap("invalid hex", raw.error());
  if (raw->size() == 32) {
    auto k = CanonicalScalar(raw->data());
    if (!k) return Error::Wrap("invalid scalar", k.error());
    return BaseMul(*k);
  }
  if (raw->size() == 64) {
    auto r = CanonicalScalar(raw->data());
    if (!r) return Error::Wrap("invalid scalar r", r.error());
    auto k = CanonicalScalar(raw->data() + 32);
    if (!k) return Error::Wrap("invalid scalar k", k.error());
    Scalar sum;
    // The sum is reduced modulo L, so r = L - 1 with k = 1 gives zero, which BaseMul handles
    // itself.
    crypto_core_ed25519_scalar_add(sum.data(), r->data(), k->data());
    return BaseMul(sum);
  }
  return Error::New("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

std::string EncodePoint(const Point& p) { return common::utils::HexString(p); }

}  // namespace ferrox::transport::sudoku::crypto
