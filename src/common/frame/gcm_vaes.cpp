#include "common/frame/gcm_vaes.hpp"

#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <cstring>

#include "base/cpu.hpp"
#include "base/os.hpp"

// Every function that touches the wide registers carries the target itself: the translation
// unit is built with the project's flags like any other.
#define FERROX_VAES [[gnu::target("aes,pclmul,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")]]

namespace ferrox::common::frame {
// A named namespace around the helpers: a unity batch may join this file with others whose
// anonymous namespaces hold the same short names.
namespace gcm_vaes_impl {
namespace {

// GHASH works on blocks with their bytes reversed, so that the field's bit order matches the
// instructions' (the first byte's top bit is the polynomial's x^0). Multiplying by H'
// (H times x, see KeyPower) then needs no shift, and the 256-bit product is brought back to 128
// bits by two folds with the reflected polynomial's top half (x^63 + x^62 + x^57).
constexpr uint64_t kPolyHigh = 0xc200000000000000;

FERROX_VAES inline __m128i Reverse128() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
// Through the zero-masked form: GCC 12 warns of the plain form's undefined pass-through operand
// once inlined.
FERROX_VAES inline __m512i Broadcast(__m128i x) { return _mm512_maskz_broadcast_i32x4(0xffff, x); }
FERROX_VAES inline __m512i Reverse512() { return Broadcast(Reverse128()); }

FERROX_VAES inline __m128i Xor3(__m128i a, __m128i b, __m128i c) { return _mm_ternarylogic_epi32(a, b, c, 0x96); }
FERROX_VAES inline __m512i Xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }

FERROX_VAES inline __m128i Reduce(__m128i lo, __m128i mi, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(static_cast<int64_t>(kPolyHigh), 1);
  __m128i t = _mm_clmulepi64_si128(poly, lo, 0x01);
  mi = Xor3(mi, _mm_shuffle_epi32(lo, 0x4e), t);
  t = _mm_clmulepi64_si128(poly, mi, 0x01);
  return Xor3(hi, _mm_shuffle_epi32(mi, 0x4e), t);
}

FERROX_VAES inline __m128i Mul(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mi = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  return Reduce(lo, mi, hi);
}

// The four lanes XORed into one. The extraction is the zero-masked form for the reason above.
FERROX_VAES inline __m128i Fold(__m512i x) {
  x = _mm512_xor_si512(x, _mm512_maskz_shuffle_i64x2(0xff, x, x, 0x4e));
  x = _mm512_xor_si512(x, _mm512_maskz_shuffle_i64x2(0xff, x, x, 0xb1));
  return _mm512_maskz_extracti32x4_epi32(0xf, x, 0);
}

// The unreduced sums of four lanes of products, kept apart until one reduction.
struct Product {
  __m512i lo, mi, hi;
};

FERROX_VAES inline void MulAdd(Product& p, __m512i b, __m512i h) {
  p.lo = _mm512_xor_si512(p.lo, _mm512_clmulepi64_epi128(b, h, 0x00));
  p.mi = Xor3(p.mi, _mm512_clmulepi64_epi128(b, h, 0x01), _mm512_clmulepi64_epi128(b, h, 0x10));
  p.hi = _mm512_xor_si512(p.hi, _mm512_clmulepi64_epi128(b, h, 0x11));
}

FERROX_VAES inline __m128i Finish(const Product& p) { return Reduce(Fold(p.lo), Fold(p.mi), Fold(p.hi)); }

// Sixteen blocks (as they are in memory) into the accumulator: the accumulator joins the first
// block, and block i is multiplied by H^(16 - i).
FERROX_VAES inline __m128i Ghash16(__m128i acc, const __m512i d[4], const __m512i pw[4], __m512i rev) {
  Product p;
  const __m512i b0 = _mm512_xor_si512(_mm512_shuffle_epi8(d[0], rev), _mm512_zextsi128_si512(acc));
  p.lo = _mm512_clmulepi64_epi128(b0, pw[0], 0x00);
  p.mi = _mm512_xor_si512(_mm512_clmulepi64_epi128(b0, pw[0], 0x01), _mm512_clmulepi64_epi128(b0, pw[0], 0x10));
  p.hi = _mm512_clmulepi64_epi128(b0, pw[0], 0x11);
  for (int i = 1; i < 4; ++i) MulAdd(p, _mm512_shuffle_epi8(d[i], rev), pw[i]);
  return Finish(p);
}

FERROX_VAES inline __mmask64 MaskOf(size_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

// `n` (at most 256) bytes into the accumulator, the last block padded with zeros.
FERROX_VAES inline __m128i GhashTail(__m128i acc, const uint8_t* data, size_t n, const uint8_t (*powers)[16],
                                     __m512i rev) {
  const size_t blocks = (n + 15) / 16;
  const uint8_t* pw = powers[16 - blocks];
  Product p{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  for (size_t at = 0; at < n; at += 64) {
    __m512i b = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(MaskOf(n - at), data + at), rev);
    if (at == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(acc));
    MulAdd(p, b, _mm512_loadu_si512(pw + at));
  }
  return Finish(p);
}

FERROX_VAES inline void LoadPowers(const uint8_t (*powers)[16], __m512i pw[4]) {
  for (int i = 0; i < 4; ++i) pw[i] = _mm512_load_si512(powers[4 * i]);
}

FERROX_VAES __m128i Ghash(__m128i acc, const uint8_t* data, size_t n, const uint8_t (*powers)[16]) {
  const __m512i rev = Reverse512();
  if (n >= 256) {
    __m512i pw[4];
    LoadPowers(powers, pw);
    for (; n >= 256; n -= 256, data += 256) {
      const __m512i d[4] = {_mm512_loadu_si512(data), _mm512_loadu_si512(data + 64), _mm512_loadu_si512(data + 128),
                            _mm512_loadu_si512(data + 192)};
      acc = Ghash16(acc, d, pw, rev);
    }
  }
  return n > 0 ? GhashTail(acc, data, n, powers, rev) : acc;
}

// The running state of one message: the GHASH accumulator and the next counter block, byte-
// reflected so that the 32-bit counter is the low lane and a plain add steps it.
struct State {
  __m128i acc;
  __m128i ctr;
};

template <int R>
FERROX_VAES inline void LoadKeys(const uint8_t (*round_keys)[16], __m512i rk[R + 1]) {
  for (int i = 0; i <= R; ++i) {
    rk[i] = Broadcast(_mm_load_si128(reinterpret_cast<const __m128i*>(round_keys[i])));
  }
}

// Encrypts the first `count` registers of `x` (four blocks each), round by round across them.
template <int R>
FERROX_VAES inline void Encrypt(__m512i x[4], int count, const __m512i rk[R + 1]) {
  for (int i = 0; i < count; ++i) x[i] = _mm512_xor_si512(x[i], rk[0]);
  for (int r = 1; r < R; ++r) {
    for (int i = 0; i < count; ++i) x[i] = _mm512_aesenc_epi128(x[i], rk[r]);
  }
  for (int i = 0; i < count; ++i) x[i] = _mm512_aesenclast_epi128(x[i], rk[R]);
}

// Counter mode and GHASH over `n` bytes from `in` to `out`, from state `st`. A stretch that is not
// the message's last is a whole number of blocks.
template <int R, bool kSeal>
FERROX_VAES void Crypt(const uint8_t (*round_keys)[16], const uint8_t (*powers)[16], State& st, const uint8_t* in,
                       uint8_t* out, size_t n) {
  __m512i rk[R + 1];
  LoadKeys<R>(round_keys, rk);
  const __m512i rev = Reverse512();
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  __m512i ctr = _mm512_add_epi32(Broadcast(st.ctr),
                                 _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  const size_t blocks = (n + 15) / 16;
  __m128i acc = st.acc;
  if (n >= 256) {
    __m512i pw[4];
    LoadPowers(powers, pw);
    // Sealing hashes each loop's ciphertext during the next loop's rounds: the two then share
    // the execution units instead of the hash waiting on the rounds just issued.
    __m512i sealed[4];
    bool pending = false;
    for (; n >= 256; n -= 256, in += 256, out += 256) {
      __m512i x[4];
      for (int i = 0; i < 4; ++i) {
        x[i] = _mm512_shuffle_epi8(ctr, rev);
        ctr = _mm512_add_epi32(ctr, four);
      }
      const __m512i d[4] = {_mm512_loadu_si512(in), _mm512_loadu_si512(in + 64), _mm512_loadu_si512(in + 128),
                            _mm512_loadu_si512(in + 192)};
      // Opening hashes the ciphertext it reads, independent of the rounds.
      if constexpr (!kSeal) acc = Ghash16(acc, d, pw, rev);
      Encrypt<R>(x, 4, rk);
      for (int i = 0; i < 4; ++i) {
        x[i] = _mm512_xor_si512(x[i], d[i]);
        _mm512_storeu_si512(out + 64 * i, x[i]);
      }
      if constexpr (kSeal) {
        if (pending) acc = Ghash16(acc, sealed, pw, rev);
        for (int i = 0; i < 4; ++i) sealed[i] = x[i];
        pending = true;
      }
    }
    if (kSeal && pending) acc = Ghash16(acc, sealed, pw, rev);
  }
  if (n > 0) {
    // The rest, at most sixteen blocks, through masked loads and stores; the zeroed bytes past
    // the end are the padding GHASH wants.
    const int count = static_cast<int>((n + 63) / 64);
    __m512i x[4];
    for (int i = 0; i < count; ++i) {
      x[i] = _mm512_shuffle_epi8(ctr, rev);
      ctr = _mm512_add_epi32(ctr, four);
    }
    Encrypt<R>(x, count, rk);
    const uint8_t* pw = powers[16 - (n + 15) / 16];
    Product p{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (int i = 0; i < count; ++i) {
      const size_t at = 64 * static_cast<size_t>(i);
      const __mmask64 mask = MaskOf(n - at);
      const __m512i d = _mm512_maskz_loadu_epi8(mask, in + at);
      const __m512i res = _mm512_xor_si512(d, x[i]);
      _mm512_mask_storeu_epi8(out + at, mask, res);
      __m512i b = _mm512_shuffle_epi8(kSeal ? _mm512_maskz_mov_epi8(mask, res) : d, rev);
      if (i == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(acc));
      MulAdd(p, b, _mm512_loadu_si512(pw + at));
    }
    acc = Finish(p);
  }
  st.acc = acc;
  st.ctr = _mm_add_epi32(st.ctr, _mm_cvtsi32_si128(static_cast<int>(static_cast<uint32_t>(blocks))));
}

// The message as two pieces: the block that straddles them goes through a copy.
template <int R, bool kSeal>
FERROX_VAES void CryptPieces(const uint8_t (*round_keys)[16], const uint8_t (*powers)[16], State& st,
                             GcmVaes::Piece a, GcmVaes::Piece b) {
  const auto* a_in = static_cast<const uint8_t*>(a.in);
  auto* a_out = static_cast<uint8_t*>(a.out);
  const auto* b_in = static_cast<const uint8_t*>(b.in);
  auto* b_out = static_cast<uint8_t*>(b.out);
  const size_t whole = b.size == 0 ? a.size : a.size & ~size_t{15};
  if (whole > 0) Crypt<R, kSeal>(round_keys, powers, st, a_in, a_out, whole);
  const size_t left = a.size - whole;
  if (left > 0) {
    const size_t take = std::min(16 - left, b.size);
    uint8_t block[16];
    std::memcpy(block, a_in + whole, left);
    std::memcpy(block + left, b_in, take);
    Crypt<R, kSeal>(round_keys, powers, st, block, block, left + take);
    std::memcpy(a_out + whole, block, left);
    std::memcpy(b_out, block + left, take);
    b_in += take;
    b_out += take;
    b.size -= take;
  }
  if (b.size > 0) Crypt<R, kSeal>(round_keys, powers, st, b_in, b_out, b.size);
}

FERROX_VAES inline __m128i EncryptBlock(const uint8_t (*round_keys)[16], int rounds, __m128i x) {
  x = _mm_xor_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(round_keys[0])));
  for (int r = 1; r < rounds; ++r) {
    x = _mm_aesenc_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(round_keys[r])));
  }
  return _mm_aesenclast_si128(x, _mm_load_si128(reinterpret_cast<const __m128i*>(round_keys[rounds])));
}

// The key schedule's step: the previous round key's words XORed cumulatively, then the
// generated word.
FERROX_VAES inline __m128i Expand(__m128i key, __m128i generated) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, generated);
}

// The round constant is an immediate operand, hence a template.
template <int Rcon>
FERROX_VAES inline __m128i Assist(__m128i k, int lane) {
  const __m128i g = _mm_aeskeygenassist_si128(k, Rcon);
  return lane == 3 ? _mm_shuffle_epi32(g, 0xff) : _mm_shuffle_epi32(g, 0xaa);
}

template <int Rcon>
FERROX_VAES inline void Step128(__m128i* rk, int i) {
  rk[i] = Expand(rk[i - 1], Assist<Rcon>(rk[i - 1], 3));
}

template <int Rcon>
FERROX_VAES inline void Step256(__m128i* rk, int i) {
  rk[i] = Expand(rk[i - 2], Assist<Rcon>(rk[i - 1], 3));
  if (i + 1 <= 14) rk[i + 1] = Expand(rk[i - 1], Assist<0>(rk[i], 2));
}

FERROX_VAES void ExpandKey(const uint8_t* key, size_t size, __m128i rk[15]) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  if (size == 16) {
    Step128<0x01>(rk, 1), Step128<0x02>(rk, 2), Step128<0x04>(rk, 3), Step128<0x08>(rk, 4), Step128<0x10>(rk, 5);
    Step128<0x20>(rk, 6), Step128<0x40>(rk, 7), Step128<0x80>(rk, 8), Step128<0x1b>(rk, 9), Step128<0x36>(rk, 10);
    return;
  }
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  Step256<0x01>(rk, 2), Step256<0x02>(rk, 4), Step256<0x04>(rk, 6), Step256<0x08>(rk, 8);
  Step256<0x10>(rk, 10), Step256<0x20>(rk, 12), Step256<0x40>(rk, 14);
}

// H' = H times x in the reflected field: a one-bit left shift of the 128-bit value, folding the bit
// carried out back in with the polynomial. There is no 128-bit shift, so each half doubles and the
// carry between the halves joins the polynomial's constant.
FERROX_VAES inline __m128i KeyPower(__m128i h) {
  const __m128i carries = _mm_srai_epi32(_mm_shuffle_epi32(h, 0xd3), 31);
  const __m128i poly_and_carry = _mm_set_epi64x(static_cast<int64_t>(kPolyHigh | 1), 1);
  return _mm_xor_si128(_mm_add_epi64(h, h), _mm_and_si128(carries, poly_and_carry));
}

FERROX_VAES void Setup(const uint8_t* key, size_t size, uint8_t (*round_keys)[16], uint8_t (*powers)[16], int rounds) {
  __m128i rk[15];
  ExpandKey(key, size, rk);
  for (int i = 0; i <= rounds; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(round_keys[i]), rk[i]);
  const __m128i h = KeyPower(_mm_shuffle_epi8(EncryptBlock(round_keys, rounds, _mm_setzero_si128()), Reverse128()));
  __m128i power = h;
  for (int i = 15; i >= 0; --i) {
    _mm_store_si128(reinterpret_cast<__m128i*>(powers[i]), power);
    power = Mul(power, h);
  }
  for (int i = 16; i < 20; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(powers[i]), _mm_setzero_si128());
  os::SecureZero(rk, sizeof rk);
}

FERROX_VAES State Start(const uint8_t (*powers)[16], const void* nonce, std::span<const std::byte> aad, __m128i& j0) {
  uint8_t block[16] = {};
  std::memcpy(block, nonce, GcmVaes::kNonceSize);
  block[15] = 1;
  j0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  State st;
  st.ctr = _mm_add_epi32(_mm_shuffle_epi8(j0, Reverse128()), _mm_cvtsi32_si128(1));
  st.acc = Ghash(_mm_setzero_si128(), reinterpret_cast<const uint8_t*>(aad.data()), aad.size(), powers);
  return st;
}

FERROX_VAES __m128i Tag(const uint8_t (*round_keys)[16], const uint8_t (*powers)[16], int rounds, const State& st,
                        __m128i j0, size_t aad_size, size_t text_size) {
  // The lengths block in bits, big-endian, reflected: the text's length is the low half.
  const __m128i lengths = _mm_set_epi64x(static_cast<int64_t>(aad_size * 8), static_cast<int64_t>(text_size * 8));
  const __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(powers[15]));
  const __m128i s = Mul(_mm_xor_si128(st.acc, lengths), h);
  return _mm_xor_si128(_mm_shuffle_epi8(s, Reverse128()), EncryptBlock(round_keys, rounds, j0));
}

template <bool kSeal>
FERROX_VAES void Run(const uint8_t (*round_keys)[16], const uint8_t (*powers)[16], int rounds, State& st,
                     GcmVaes::Piece a, GcmVaes::Piece b) {
  if (rounds == 10) CryptPieces<10, kSeal>(round_keys, powers, st, a, b);
  else CryptPieces<14, kSeal>(round_keys, powers, st, a, b);
}

FERROX_VAES void SealImpl(const uint8_t (*round_keys)[16], const uint8_t (*powers)[16], int rounds, const void* nonce,
                          std::span<const std::byte> aad, GcmVaes::Piece a, GcmVaes::Piece b, void* tag) {
  __m128i j0;
  State st = Start(powers, nonce, aad, j0);
  Run<true>(round_keys, powers, rounds, st, a, b);
  _mm_storeu_si128(static_cast<__m128i*>(tag), Tag(round_keys, powers, rounds, st, j0, aad.size(), a.size + b.size));
}

FERROX_VAES bool OpenImpl(const uint8_t (*round_keys)[16], const uint8_t (*powers)[16], int rounds, const void* nonce,
                          std::span<const std::byte> aad, GcmVaes::Piece a, GcmVaes::Piece b, const void* tag) {
  __m128i j0;
  State st = Start(powers, nonce, aad, j0);
  Run<false>(round_keys, powers, rounds, st, a, b);
  const __m128i diff = _mm_xor_si128(Tag(round_keys, powers, rounds, st, j0, aad.size(), a.size + b.size),
                                     _mm_loadu_si128(static_cast<const __m128i*>(tag)));
  return _mm_testz_si128(diff, diff) != 0;
}

bool Detect() {
  const ferrox::base::CpuFeatures& f = ferrox::base::Cpu();
  return f.aes && f.pclmul && f.saves_avx512_state && f.avx512f && f.avx512bw && f.avx512vl && f.vaes &&
         f.vpclmulqdq;
}

}  // namespace
}  // namespace gcm_vaes_impl

bool GcmVaes::Usable() {
  static const bool usable = gcm_vaes_impl::Detect();
  return usable;
}

GcmVaes::GcmVaes(std::span<const std::byte> key) : rounds_(key.size() == 16 ? 10 : 14) {
  gcm_vaes_impl::Setup(reinterpret_cast<const uint8_t*>(key.data()), key.size(), round_keys_, powers_, rounds_);
}

GcmVaes::~GcmVaes() {
  os::SecureZero(round_keys_, sizeof round_keys_);
  os::SecureZero(powers_, sizeof powers_);
}

void GcmVaes::Seal(const void* nonce, std::span<const std::byte> aad, Piece first, Piece second, void* tag) const {
  gcm_vaes_impl::SealImpl(round_keys_, powers_, rounds_, nonce, aad, first, second, tag);
}

bool GcmVaes::Open(const void* nonce, std::span<const std::byte> aad, Piece first, Piece second,
                   const void* tag) const {
  return gcm_vaes_impl::OpenImpl(round_keys_, powers_, rounds_, nonce, aad, first, second, tag);
}

}  // namespace ferrox::common::frame
