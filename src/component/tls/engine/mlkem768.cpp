/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation, plus the Kyber round 3
 * variant, with hashes and random bytes from OpenSSL. Polynomials hold 256 coefficients kept in
 * [0, q) and are multiplied in the NTT domain, while compression and message encoding work in the
 * ordinary domain. Encrypt is deterministic for a given key, message and randomness; Decapsulate
 * relies on this when it encrypts the recovered message again and compares ciphertexts. Both
 * variants share the lattice code and differ in how they hash the seed, the message and the shared
 * secret.
 */
#include "component/tls/engine/mlkem768.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace ferrox::component::tls::engine::mlkem768 {

namespace mlkem_detail {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 and eta2 of ML-KEM-768
// Bits kept per coefficient of u and v in the ciphertext: 3 * 32 * 10 + 32 * 4 = 1088 bytes.
constexpr int kDu = 10;
constexpr int kDv = 4;
// 256 coefficients of 12 bits each.
constexpr size_t kPolyBytes = 384;

using Poly = std::array<int32_t, kN>;
using Vec = std::array<Poly, kK>;
using Bytes = std::vector<uint8_t>;

// 17^BitRev7(i) mod q, the NTT's twiddle factors.
const std::array<int32_t, 128>& Zetas() {
  static const std::array<int32_t, 128> z = [] {
    std::array<int32_t, 128> out{};
    for (int i = 0; i < 128; ++i) {
      int rev = 0;
      // Reverses the 7 bits of i, the order in which the butterflies use the factors: i = 1 gives
      // 64 and i = 3 gives 96, so out[1] is 17^64 mod q = 1729.
      for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
      int64_t v = 1;
      for (int e = 0; e < rev; ++e) v = v * 17 % kQ;
      out[static_cast<size_t>(i)] = static_cast<int32_t>(v);
    }
    return out;
  }();
  return z;
}

int32_t Mod(int64_t x) {
  // The remainder takes the sign of x in C++, so negative values are shifted up: -1 becomes 3328.
  // Compress and Encode depend on the result being non-negative.
  int64_t r = x % kQ;
  return static_cast<int32_t>(r < 0 ? r + kQ : r);
}

// In-place forward transform. Seven layers use factors 1 to 127 in order and stop at len 2,
// because q has no 512th root of unity; the result is 128 polynomials of degree one, which
// MultiplyAdd multiplies pairwise.
void Ntt(Poly& f) {
  const auto& zetas = Zetas();
  size_t i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = zetas[i++];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = Mod(zeta * f[static_cast<size_t>(j + len)]);
        // The upper half is written first because both outputs need the old f[j].
        f[static_cast<size_t>(j + len)] = Mod(f[static_cast<size_t>(j)] - t);
        f[static_cast<size_t>(j)] = Mod(f[static_cast<size_t>(j)] + t);
      }
    }
  }
}

// Undoes Ntt by running its layers backwards and taking the factors from 127 down to 1. The
// difference is upper minus lower, and that flipped sign lets the forward factors serve without
// inverting them.
void InverseNtt(Poly& f) {
  const auto& zetas = Zetas();
  size_t i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = zetas[i--];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = f[static_cast<size_t>(j)];
        f[static_cast<size_t>(j)] = Mod(t + f[static_cast<size_t>(j + len)]);
        f[static_cast<size_t>(j + len)] = Mod(zeta * (f[static_cast<size_t>(j + len)] - t));
      }
    }
  }
  // Each of the seven layers doubled the values. 128 * 3303 = 422784, which is 1 mod 3329.
  for (auto& x : f) x = Mod(int64_t{x} * 3303);  // 128^-1 mod q
}

// The product of two polynomials in the NTT domain, added to `acc`.
void MultiplyAdd(const Poly& a, const Poly& b, Poly& acc) {
  const auto& zetas = Zetas();
  for (size_t i = 0; i < 64; ++i) {
    const int64_t gamma = zetas[64 + i];
    // Each gamma serves two neighbouring pairs, the first reduced modulo X^2 - gamma and the
    // second modulo X^2 + gamma. For i = 0 these are coefficients 0, 1 and 2, 3.
    for (int sign = 0; sign < 2; ++sign) {
      const size_t k = 4 * i + 2 * static_cast<size_t>(sign);
      const int64_t g = sign ? kQ - gamma : gamma;
      const int64_t a0 = a[k], a1 = a[k + 1], b0 = b[k], b1 = b[k + 1];
      acc[k] = Mod(acc[k] + a0 * b0 + Mod(a1 * b1) * g);
      acc[k + 1] = Mod(acc[k + 1] + a0 * b1 + a1 * b0);
    }
  }
}

void Xof(const EVP_MD* md, std::span<const uint8_t> in, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  // SHAKE fills whatever length `out` has. The SHA-3 digests write their fixed 32 or 64 bytes, so
  // `out` must be that large.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  }
  EVP_MD_CTX_free(ctx);
}

Bytes Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::array<uint8_t, 32> H(std::span<const uint8_t> in) {
  std::array<uint8_t, 32> out;
  Xof(EVP_sha3_256(), in, out);
  return out;
}
std::array<uint8_t, 64> G(std::span<const uint8_t> in) {
  std::array<uint8_t, 64> out;
  Xof(EVP_sha3_512(), in, out);
  return out;
}

// Rejection sampling of a uniform polynomial in the NTT domain from SHAKE128(rho | j | i).
Poly SampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  Bytes seed(rho.begin(), rho.end());
  seed.push_back(j);
  seed.push_back(i);
  Poly a{};
  // The XOF's output is one stream: a longer read keeps the bytes already used.
  for (size_t want = 168 * 4;; want *= 2) {
    Bytes stream(want);
    Xof(EVP_shake128(), seed, stream);
    size_t n = 0;
    for (size_t at = 0; at + 3 <= stream.size() && n < kN; at += 3) {
      // Three bytes hold two 12-bit candidates: 12 34 56 (hex) give d1 = 0x412 and d2 = 0x563,
      // both below q and kept.
      const int32_t d1 = stream[at] | (stream[at + 1] & 0x0f) << 8;
      const int32_t d2 = stream[at + 1] >> 4 | stream[at + 2] << 4;
      if (d1 < kQ) a[n++] = d1;
      // d1 may just have filled the last place, so n is tested again before writing.
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return a;
  }
}

// The centred binomial distribution with eta 2 from PRF(sigma, n) = SHAKE256(sigma | n).
Poly SampleCbd(std::span<const uint8_t, 32> sigma, uint8_t n) {
  Bytes seed(sigma.begin(), sigma.end());
  seed.push_back(n);
  std::array<uint8_t, 64 * kEta> b;
  Xof(EVP_shake256(), seed, b);
  Poly f{};
  auto bit = [&](size_t k) { return (b[k / 8] >> (k % 8)) & 1; };
  // Each coefficient takes four bits: the sum of the first two minus the sum of the last two, from
  // -2 to 2. Bits 0, 0, 1, 0 give -1, stored as 3328.
  for (size_t i = 0; i < kN; ++i) {
    int x = 0, y = 0;
    for (size_t j = 0; j < kEta; ++j) {
      x += bit(2 * i * kEta + j);
      y += bit(2 * i * kEta + kEta + j);
    }
    f[i] = Mod(x - y);
  }
  return f;
}

// Packs d bits per coefficient, low bits first, into 32 * d bytes, so no bits are left over.
// Values must be below 2^d or they spill into their neighbour. With d = 12, 0x412 and 0x563 become
// 12 34 56.
void Encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int held = 0;
  for (int32_t v : f) {
    acc |= static_cast<uint32_t>(v) << held;
    held += d;
    while (held >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
}

// The inverse of Encode. It reads 32 * d bytes without a bound of its own, so callers must have
// checked the input size.
Poly Decode(const uint8_t* in, int d) {
  Poly f{};
  uint32_t acc = 0;
  int held = 0;
  const uint32_t mask = (1u << d) - 1;
  for (auto& v : f) {
    while (held < d) {
      acc |= static_cast<uint32_t>(*in++) << held;
      held += 8;
    }
    v = static_cast<int32_t>(acc & mask);
    acc >>= d;
    held -= d;
  }
  return f;
}

// Scales x from [0, q) to d bits, rounding to nearest; the mask wraps the top around to 0. For d =
// 1, 1665 gives 1, while 3328 rounds to 2 and wraps to 0.
int32_t Compress(int32_t x, int d) {
  return static_cast<int32_t>(((static_cast<uint64_t>(x) << d) + kQ / 2) / kQ & ((1u << d) - 1));
}
int32_t Decompress(int32_t y, int d) {
  // Adding half of 2^d rounds to nearest: for d = 1, y = 1 gives (3329 + 1) >> 1 = 1665.
  return static_cast<int32_t>((static_cast<uint64_t>(y) * kQ + (1u << (d - 1))) >> d);
}

Bytes EncodeVec12(const Vec& v) {
  Bytes out(kK * kPolyBytes);
  for (size_t i = 0; i < kK; ++i) Encode(v[i], 12, out.data() + i * kPolyBytes);
  return out;
}

// Twelve bits per coefficient, unreduced: Reduced is the modulus check of an encapsulation key.
Vec DecodeVec12(const uint8_t* in) {
  Vec v;
  for (size_t i = 0; i < kK; ++i) v[i] = Decode(in + i * kPolyBytes, 12);
  return v;
}

bool Reduced(const Vec& v) {
  for (const auto& p : v) {
    for (int32_t x : p) {
      if (x >= kQ) return false;
    }
  }
  return true;
}

using Matrix = std::array<Vec, kK>;
Matrix ExpandA(std::span<const uint8_t, 32> rho) {
  Matrix a;
  for (size_t i = 0; i < kK; ++i) {
    // The column index goes first into the hash. Swapping the two would produce the transposed
    // matrix and keys that do not interoperate.
    for (size_t j = 0; j < kK; ++j) a[i][j] = SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  }
  return a;
}

// K-PKE.Encrypt.
Bytes Encrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r) {
  const Vec t = DecodeVec12(ek.data());
  const Matrix a = ExpandA(ek.subspan(kK * kPolyBytes).first<32>());
  // The counter gives each noise polynomial its own PRF input: 0 to 2 for y, 3 to 5 for e1 and 6
  // for e2.
  uint8_t n = 0;
  Vec y, e1;
  for (auto& p : y) p = SampleCbd(r, n++);
  for (auto& p : e1) p = SampleCbd(r, n++);
  Poly e2 = SampleCbd(r, n);
  for (auto& p : y) Ntt(p);
  Bytes c(kCiphertextSize);
  for (size_t i = 0; i < kK; ++i) {
    Poly u{};
    // The indices are swapped on purpose: encryption multiplies by the transpose of the matrix
    // used in GenerateKey.
    for (size_t j = 0; j < kK; ++j) MultiplyAdd(a[j][i], y[j], u);
    InverseNtt(u);
    for (size_t k = 0; k < kN; ++k) u[k] = Compress(Mod(u[k] + e1[i][k]), kDu);
    Encode(u, kDu, c.data() + i * 32 * kDu);
  }
  Poly v{};
  for (size_t i = 0; i < kK; ++i) MultiplyAdd(t[i], y[i], v);
  InverseNtt(v);
  const Poly mu = Decode(m.data(), 1);
  // A message bit of 1 adds 1665, about q / 2, and a 0 adds nothing. That distance lets Decrypt
  // recover the bit despite the noise.
  for (size_t k = 0; k < kN; ++k) v[k] = Compress(Mod(v[k] + e2[k] + Decompress(mu[k], 1)), kDv);
  Encode(v, kDv, c.data() + kK * 32 * kDu);
  return c;
}

// K-PKE.Decrypt.
std::array<uint8_t, 32> Decrypt(std::span<const uint8_t> dk_pke, std::span<const uint8_t> c) {
  const Vec s = DecodeVec12(dk_pke.data());
  Poly w{};
  for (size_t i = 0; i < kK; ++i) {
    Poly u = Decode(c.data() + i * 32 * kDu, kDu);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    MultiplyAdd(s[i], u, w);
  }
  InverseNtt(w);
  Poly v = Decode(c.data() + kK * 32 * kDu, kDv);
  // Subtracting s * u from v leaves the message term plus small noise. One-bit compression then
  // rounds 833 to 2496 to 1 and the rest to 0.
  for (size_t k = 0; k < kN; ++k) w[k] = Compress(Mod(Decompress(v[k], kDv) - w[k]), 1);
  std::array<uint8_t, 32> m{};
  Encode(w, 1, m.data());
  return m;
}

}  // namespace mlkem_detail

using namespace mlkem_detail;

KeyPair GenerateKey(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z, Variant v) {
  Bytes seed(d.begin(), d.end());
  // ML-KEM hashes the rank after d and round 3 hashes d alone, so the same seed gives different
  // keys in the two variants.
  if (v == Variant::kMlKem) seed.push_back(kK);
  const auto rho_sigma = G(seed);
  const auto rho = std::span(rho_sigma).first<32>();
  const auto sigma = std::span(rho_sigma).last<32>();
  const Matrix a = ExpandA(rho);
  uint8_t n = 0;
  Vec s, e;
  for (auto& p : s) p = SampleCbd(sigma, n++);
  for (auto& p : e) p = SampleCbd(sigma, n++);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  Vec t;
  for (size_t i = 0; i < kK; ++i) {
    t[i] = e[i];
    // Computes t = A * s + e entirely in the NTT domain, the form in which both t and s are
    // stored.
    for (size_t j = 0; j < kK; ++j) MultiplyAdd(a[i][j], s[j], t[i]);
  }
  KeyPair out;
  out.encapsulation_key = Concat(EncodeVec12(t), rho);
  out.decapsulation_key = EncodeVec12(s);
  const auto h = H(out.encapsulation_key);
  // The private key is s, the public key, its hash and z: 1152 + 1184 + 32 + 32 = 2400 bytes.
  // Decapsulate slices it by these offsets.
  out.decapsulation_key.insert(out.decapsulation_key.end(), out.encapsulation_key.begin(), out.encapsulation_key.end());
  out.decapsulation_key.insert(out.decapsulation_key.end(), h.begin(), h.end());
  out.decapsulation_key.insert(out.decapsulation_key.end(), z.begin(), z.end());
  return out;
}

KeyPair GenerateKey(Variant v) {
  std::array<uint8_t, 64> seeds;
  RAND_bytes(seeds.data(), static_cast<int>(seeds.size()));
  return GenerateKey(std::span(seeds).first<32>(), std::span(seeds).last<32>(), v);
}

bool Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t, 32> random, Encapsulation& out, Variant v) {
  if (ek.size() != kEncapsulationKeySize) return false;
  // Every coefficient of the key must be below q.
  if (!Reduced(DecodeVec12(ek.data()))) return false;
  std::array<uint8_t, 32> m;
  if (v == Variant::kKyberRound3) {
    // Round 3 hashes the random input before using it as the message; ML-KEM takes it as it is.
    m = H(random);
  } else {
    std::copy(random.begin(), random.end(), m.begin());
  }
  const auto h = H(ek);
  // The first 32 bytes lead to the shared secret and the last 32 are the encryption randomness.
  // Hashing the key in ties both to this recipient.
  const auto kr = G(Concat(m, h));
  out.ciphertext = Encrypt(ek, m, std::span(kr).last<32>());
  if (v == Variant::kKyberRound3) {
    // Round 3 derives the secret from the ciphertext hash as well, where ML-KEM uses the first
    // half directly.
    Xof(EVP_shake256(), Concat(std::span(kr).first<32>(), H(out.ciphertext)), out.shared_secret);
  } else {
    std::copy_n(kr.begin(), kSharedSecretSize, out.shared_secret.begin());
  }
  return true;
}

bool Encapsulate(std::span<const uint8_t> ek, Encapsulation& out, Variant v) {
  std::array<uint8_t, 32> m;
  RAND_bytes(m.data(), static_cast<int>(m.size()));
  return Encapsulate(ek, m, out, v);
}

// Returns false for wrong sizes alone. A ciphertext that fails the re-encryption check still
// returns true, with a secret derived from z, so the mismatch shows up later when the two sides'
// keys differ.
bool Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> c, std::array<uint8_t, kSharedSecretSize>& ss,
                 Variant v) {
  if (dk.size() != kDecapsulationKeySize || c.size() != kCiphertextSize) return false;
  const auto dk_pke = dk.first(kK * kPolyBytes);
  const auto ek = dk.subspan(kK * kPolyBytes, kEncapsulationKeySize);
  const auto h = dk.subspan(kK * kPolyBytes + kEncapsulationKeySize, 32);
  const auto z = dk.subspan(kK * kPolyBytes + kEncapsulationKeySize + 32, 32);
  const auto m = Decrypt(dk_pke, c);
  const auto kr = G(Concat(m, h));
  std::array<uint8_t, 32> rejected;
  std::array<uint8_t, 32> accepted;
  std::copy_n(kr.begin(), accepted.size(), accepted.begin());
  if (v == Variant::kKyberRound3) {
    const auto hc = H(c);
    Xof(EVP_shake256(), Concat(z, hc), rejected);
    // Concat copies `accepted` first, so hashing back into the same array does not overlap its
    // input.
    Xof(EVP_shake256(), Concat(accepted, hc), accepted);
  } else {
    Xof(EVP_shake256(), Concat(z, c), rejected);
  }
  const Bytes again = Encrypt(ek, m, std::span(kr).last<32>());
  // Constant time in the comparison and the choice.
  uint8_t diff = 0;
  for (size_t i = 0; i < c.size(); ++i) diff |= static_cast<uint8_t>(again[i] ^ c[i]);
  // For diff = 0 the subtraction wraps to 0xffffffff and the shifted low byte is 0xff. For 1 to
  // 255 the result is at most 254, which shifts to 0 and selects `rejected`.
  const uint8_t keep = static_cast<uint8_t>((static_cast<uint32_t>(diff) - 1) >> 8);  // 0xff when equal
  for (size_t i = 0; i < ss.size(); ++i) ss[i] = static_cast<uint8_t>((accepted[i] & keep) | (rejected[i] & ~keep));
  return true;
}

}  // namespace ferrox::component::tls::engine::mlkem768
