/*
 * Encodes and decodes many bytes per step with AVX-512. Encoding draws a hint set and an order for
 * each of seven input bytes, places hints and padding candidates at fixed positions of one
 * register, and squeezes out the candidates not taken. Decoding takes two calls: GatherCluesWide
 * reduces raw bytes to clue codes, then DecodeCluesWide turns each four codes into a byte.
 * WideCodecUsable must have returned true before any of the three runs, as they would otherwise
 * hit instructions the processor lacks.
 */
#include "transport/sudoku/obfs/sudoku/wide.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/cpu.hpp"

#define FERROX_WIDE_CODEC [[gnu::target("popcnt,avx2,avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2")]]

namespace ferrox::transport::sudoku::obfs::sudoku {
// A named namespace around the helpers: a unity batch may join this file with others whose
// anonymous namespaces hold the same short names.
namespace wide_impl {
namespace {

// Places of one input byte within a step: two padding chances, hint 0, a chance, hint 1, a
// chance, hint 2, a chance, hint 3.
constexpr int kPlaces = 9;
constexpr bool IsHintPlace(int t) { return t == 2 || t == 4 || t == 6 || t == 8; }

// Seven bytes of nine places use bits 0 to 62. Bit 63 stays clear in both masks, so the spare lane
// of the register never reaches the output.
constexpr uint64_t PlaceMask(bool hints) {
  uint64_t m = 0;
  for (int s = 0; s < static_cast<int>(kWideEncodeStep) * kPlaces; ++s) {
    if (IsHintPlace(s % kPlaces) == hints) m |= uint64_t{1} << s;
  }
  return m;
}
constexpr uint64_t kHintPlaces = PlaceMask(true);
constexpr uint64_t kPadPlaces = PlaceMask(false);

// For every hint place, the position of its hint in the step's 28 order controls.
constexpr std::array<uint8_t, 64> kSpread = [] {
  std::array<uint8_t, 64> out{};
  for (int s = 0; s < static_cast<int>(kWideEncodeStep) * kPlaces; ++s) {
    const int t = s % kPlaces;
    // Place 13 is t = 4 of the second byte, giving 4 * 1 + 1 = 5, that byte's second hint.
    if (IsHintPlace(t)) out[s] = static_cast<uint8_t>(4 * (s / kPlaces) + (t - 2) / 2);
  }
  return out;
}();

// For each of the 24 orders, in lexicographic order, the positions of the hints in that order.
constexpr std::array<uint32_t, 24> kOrderBytes = [] {
  std::array<uint32_t, 24> out{};
  std::array<uint8_t, 4> p{0, 1, 2, 3};
  for (auto& o : out) {
    // The first order, 0 1 2 3, packs to 0x03020100, with the lowest byte naming the hint sent
    // first.
    for (int k = 0; k < 4; ++k) o |= uint32_t{p[k]} << (8 * k);
    std::next_permutation(p.begin(), p.end());
  }
  return out;
}();

// Eight SplitMix64 streams side by side, seeded from the connection's source.
class WideRand {
 public:
  // Takes eight draws from the connection's source, so each encoding call that gets this far moves
  // that source on and starts with fresh streams.
  FERROX_WIDE_CODEC explicit WideRand(SudokuRand& seed) {
    alignas(64) std::array<uint64_t, 8> s{};
    for (auto& x : s) x = seed.Uint64();
    state_ = _mm512_load_si512(s.data());
  }
  // The same step and mixing as SudokuRand::Uint64, done in each lane.
  FERROX_WIDE_CODEC __m512i Next() {
    state_ = _mm512_add_epi64(state_, _mm512_set1_epi64(static_cast<int64_t>(0x9E3779B97F4A7C15)));
    __m512i z = state_;
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)),
                           _mm512_set1_epi64(static_cast<int64_t>(0xBF58476D1CE4E5B9)));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)),
                           _mm512_set1_epi64(static_cast<int64_t>(0x94D049BB133111EB)));
    return _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
  }

 private:
  __m512i state_;
};

FERROX_WIDE_CODEC inline __m256i Load4(const uint64_t* words) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
}

bool Detect() {
  const ferrox::base::CpuFeatures& f = ferrox::base::Cpu();
  // The processor flags alone are not enough: the system must also save the wide registers across
  // context switches.
  return f.popcnt && f.saves_avx512_state && f.avx2 && f.avx512f && f.avx512dq && f.avx512bw && f.avx512vl &&
         f.avx512vbmi && f.avx512vbmi2;
}

}  // namespace
}  // namespace wide_impl

bool WideCodecUsable() {
  static const bool usable = wide_impl::Detect();
  return usable;
}

FERROX_WIDE_CODEC uint8_t* EncodeHintsWide(const Table& table, const uint8_t* in, size_t n, SudokuRand& rng,
                                           uint64_t pad_limit, uint8_t* out) {
  using namespace wide_impl;
  // Returns before the streams are seeded, so a short input leaves rng untouched.
  if (n < kWideEncodeStep) return out;
  WideRand wide(rng);
  const __m512i spread = _mm512_loadu_si512(kSpread.data());
  alignas(64) std::array<uint8_t, 64> pool_bytes{};
  const std::vector<uint8_t>& pool = table.padding_pool;
  std::memcpy(pool_bytes.data(), pool.data(), std::min(pool.size(), pool_bytes.size()));
  const __m512i pool_vec = _mm512_load_si512(pool_bytes.data());
  const __m512i pool_size = _mm512_set1_epi16(static_cast<int16_t>(pool.size()));
  // A 16-bit draw below limit << 4 is a 12-bit draw below limit; all chances taken at 4096.
  const bool always = pad_limit >= 4096;
  // A limit of 4096 shifted by four is 65536, which would wrap to 0 in 16 bits and mean no padding
  // at all; the flag above covers that case.
  const __m512i limit = _mm512_set1_epi16(static_cast<int16_t>(always ? 0 : pad_limit << 4));

  alignas(64) std::array<uint64_t, 8> picks{};
  alignas(64) std::array<uint32_t, 16> sets{}, controls{};
  for (const uint8_t* const end = in + (n - n % kWideEncodeStep); in != end; in += kWideEncodeStep) {
    // One 64-bit lane serves each input byte: the low half picks the hint set, the high half the
    // order. The eighth lane goes unused.
    _mm512_store_si512(picks.data(), wide.Next());
    for (size_t j = 0; j < kWideEncodeStep; ++j) {
      const std::span<const uint32_t> choices = table.PackedSets(in[j]);
      const uint64_t pick = picks[j];
      sets[j] = choices[((pick & 0xFFFFFFFF) * choices.size()) >> 32];
      // Adding 4 * j to every position points it into the set of byte j: for j = 2 the order 3 0 1
      // 2 becomes 11 8 9 10.
      controls[j] = kOrderBytes[((pick >> 32) * 24) >> 32] + 0x04040404 * static_cast<uint32_t>(j);
    }
    // The first permute brings each hint place its order control, the second fetches the hint byte
    // that control names. Padding places get a meaningless byte here, which the blend below
    // replaces.
    const __m512i order = _mm512_permutexvar_epi8(spread, _mm512_load_si512(controls.data()));
    const __m512i hints = _mm512_permutexvar_epi8(order, _mm512_load_si512(sets.data()));

    const __m512i d0 = wide.Next(), d1 = wide.Next();
    // Each 16-bit draw decides one place, 32 per register. Bits that fall on hint places are
    // masked off below.
    const uint64_t taken = always ? ~uint64_t{0}
                                  : uint64_t{_mm512_cmplt_epu16_mask(d0, limit)} |
                                        uint64_t{_mm512_cmplt_epu16_mask(d1, limit)} << 32;
    // The high half of draw times pool size is an index below the size: draw 0x8000 with 16
    // entries gives 8.
    const __m256i c0 = _mm512_cvtepi16_epi8(_mm512_mulhi_epu16(wide.Next(), pool_size));
    const __m256i c1 = _mm512_cvtepi16_epi8(_mm512_mulhi_epu16(wide.Next(), pool_size));
    const __m512i pads = _mm512_permutexvar_epi8(_mm512_inserti64x4(_mm512_castsi256_si512(c0), c1, 1), pool_vec);

    const uint64_t present = kHintPlaces | (taken & kPadPlaces);
    const __m512i places = _mm512_mask_blend_epi8(kHintPlaces, pads, hints);
    // Writes all 64 bytes but advances by the 28 to 63 kept, so the next step overwrites the
    // excess. The last store is why the caller must leave slack.
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(present, places));
    out += __builtin_popcountll(present);
  }
  return out;
}

FERROX_WIDE_CODEC size_t GatherCluesWide(const Table& table, const uint8_t* in, size_t n, uint8_t* codes) {
  const uint8_t* lut = table.HintCodes().data();
  const __m512i t0 = _mm512_loadu_si512(lut), t1 = _mm512_loadu_si512(lut + 64);
  const __m512i t2 = _mm512_loadu_si512(lut + 128), t3 = _mm512_loadu_si512(lut + 192);
  const __m512i not_hint = _mm512_set1_epi8(static_cast<char>(Table::kNotHint));
  size_t got = 0, i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i raw = _mm512_loadu_si512(in + i);
    // The permute looks only at the low seven bits of a byte, so both halves of the table are
    // looked up and the top bit chooses between them. Byte 0x85 takes entry 5 of the upper half,
    // which is entry 133.
    const __m512i low = _mm512_permutex2var_epi8(t0, raw, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, raw, t3);
    const __m512i code = _mm512_mask_blend_epi8(_mm512_movepi8_mask(raw), low, high);
    const __mmask64 keep = _mm512_cmpneq_epi8_mask(code, not_hint);
    _mm512_storeu_si512(codes + got, _mm512_maskz_compress_epi8(keep, code));
    got += __builtin_popcountll(keep);
  }
  for (; i < n; ++i) {
    const uint8_t code = lut[in[i]];
    // Stores first and advances only for a hint, so a padding code is overwritten by the next one
    // without a branch.
    codes[got] = code;
    got += code != Table::kNotHint;
  }
  return got;
}

// Errors pile up in one variable that is tested after the loop, so a bad set does not stop the
// decoding. Codes must be below 64, as GatherCluesWide delivers them, since they index the clue
// sets directly.
FERROX_WIDE_CODEC bool DecodeCluesWide(const Table& table, const uint8_t* codes, size_t sets, uint8_t* out) {
  using wide_impl::Load4;
  const __m256i one = _mm256_set1_epi64x(1);
  uint64_t bad = 0;
  for (size_t i = 0; i < sets; ++i, codes += 4) {
    const uint64_t* s0 = table.ClueWords(codes[0]);
    const uint64_t* s1 = table.ClueWords(codes[1]);
    const uint64_t* s2 = table.ClueWords(codes[2]);
    const uint64_t* s3 = table.ClueWords(codes[3]);
    // The four words of the used grids in a register, the fifth (the unused ones) apart: one
    // word of the four holds one bit, the rest none.
    const __m256i w = _mm256_and_si256(_mm256_ternarylogic_epi64(Load4(s0), Load4(s1), Load4(s2), 0x80), Load4(s3));
    const unsigned words = _mm256_test_epi64_mask(w, w);
    // w & (w - 1) clears the lowest bit, so a lane is flagged only if it held more than one; an
    // empty lane gives zero.
    const unsigned many = _mm256_test_epi64_mask(w, _mm256_sub_epi64(w, one));
    const unsigned at = __builtin_ctz(words | 0x10);
    // Removing the lowest non-empty word must leave nothing: 0b0100 gives 0, while 0b0110 leaves
    // 0b0100. With no word set, at is 4 and the result is 16, also an error.
    bad |= (words ^ (1u << at)) | many | (s0[4] & s1[4] & s2[4] & s3[4]);
    const auto word = static_cast<uint64_t>(
        _mm_cvtsi128_si64(_mm256_castsi256_si128(_mm256_maskz_compress_epi64(static_cast<__mmask8>(words), w))));
    // Bit 5 of word 2 is byte 133. The added top bit keeps the count defined for an empty word and
    // never changes the lowest bit of another.
    out[i] = static_cast<uint8_t>(64 * at + __builtin_ctzll(word | uint64_t{1} << 63));
  }
  return bad == 0;
}

}  // namespace ferrox::transport::sudoku::obfs::sudoku
