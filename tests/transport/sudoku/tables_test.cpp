// Grids, byte tables, layouts and the small random helpers, against the vectors and constants the
// wire format fixes.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "transport/sudoku/obfs/sudoku/grid.hpp"
#include "transport/sudoku/obfs/sudoku/rand.hpp"
#include "transport/sudoku/obfs/sudoku/shuffle.hpp"
#include "transport/sudoku/obfs/sudoku/table.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {
namespace {

// Pins down the parts a Sudoku table is built from, then the tables themselves. NewTableWithCustom
// turns a key, a type and a pattern into a table whose encode_table lists, for each byte value,
// the sets of four hint bytes that stand for it; Decode maps four such bytes back to the value or
// gives -1. Grids supply the clues, a layout turns a digit and its cell into a hint byte and keeps
// padding apart, and the random helpers settle how often to pad.
TEST(SudokuGrids, AllInLexicographicOrder) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(grids.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(grids.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
  // is_sorted also accepts equal neighbours, so the set is what rules out duplicates.
  EXPECT_EQ(std::set<Grid>(grids.begin(), grids.end()).size(), 288u);
}

// The seeding words are the lagged Fibonacci generator's state after 7.8e12 steps from the
// Park-Miller seeding of 1. The recurrence y(k) = y(k-273) + y(k-607) is linear, so that state is
// computed from x^k modulo x^607 - x^334 - 1 by squaring instead of by stepping.
TEST(SudokuShuffle, SeedingWordsAreTheStandardOnes) {
  EXPECT_EQ(kShuffleCooked[0], -4181792142133755926LL);
  EXPECT_EQ(kShuffleCooked[1], -4576982950128230565LL);
  EXPECT_EQ(kShuffleCooked[2], 1395769623340756751LL);
  EXPECT_EQ(kShuffleCooked[605], 9103922860780351547LL);
  EXPECT_EQ(kShuffleCooked[606], 4152330101494654406LL);

  constexpr int L = kShuffleLength;
  using Poly = std::vector<uint64_t>;
  auto mul = [](const Poly& a, const Poly& b) {
    // Unsigned coefficients wrap modulo 2^64, as the generator's own additions do.
    Poly c(2 * L - 1, 0);
    for (int i = 0; i < L; ++i)
      for (int j = 0; j < L; ++j) c[i + j] += a[i] * b[j];
    // x^607 equals x^334 + 1, so a term of degree d moves to d - 607 and d - 273. Degree 1212 goes
    // to 605 and 939, and 939 has to be folded again, which is why d runs downwards.
    for (int d = 2 * L - 2; d >= L; --d) {
      c[d - L] += c[d];
      c[d - kShuffleTap] += c[d];
    }
    c.resize(L);
    return c;
  };
  auto park_miller = [](int64_t x) {
    // Computes 48271 * x mod 2147483647 by splitting x at 44488, since 44488 * 48271 + 3399 is the
    // modulus. A negative difference comes back into range by adding the modulus once.
    const int64_t hi = x / 44488, lo = x % 44488;
    x = 48271 * lo - 3399 * hi;
    return x < 0 ? x + 2147483647 : x;
  };
  uint64_t vec[L];
  int64_t x = 1;
  // The first 20 rounds only advance the generator by one draw each; from i = 0 on, each word
  // takes three draws, overlapped at shifts of 20, 10 and 0.
  for (int i = -20; i < L; ++i) {
    x = park_miller(x);
    if (i < 0) continue;
    uint64_t u = uint64_t(x) << 20;
    x = park_miller(x);
    u ^= uint64_t(x) << 10;
    x = park_miller(x);
    vec[i] = u ^ uint64_t(x);
  }
  // y(j) for j <= 0 sits at position (334 - j) mod 607; z(i) = y(i - 606).
  auto pos = [](int64_t k) { return static_cast<int>(((334 - k) % L + L) % L); };
  uint64_t z[L];
  for (int i = 0; i < L; ++i) z[i] = vec[pos(i - 606)];
  constexpr uint64_t kSteps = 7'800'000'000'000;
  const uint64_t first = kSteps - L + 1;
  Poly base(L, 0), r(L, 0);
  base[1] = 1;
  r[0] = 1;
  // y(first) is z(first + 606), so the exponent is first + 606, which is kSteps itself. It has 43
  // bits, hence 43 rounds in place of 7.8e12 steps.
  for (uint64_t n = first + 606; n; n >>= 1, base = mul(base, base)) {
    if (n & 1) r = mul(r, base);
  }
  for (uint64_t k = first; k <= kSteps; ++k) {
    uint64_t y = 0;
    for (int i = 0; i < L; ++i) y += r[i] * z[i];
    ASSERT_EQ(static_cast<int64_t>(y), kShuffleCooked[pos(static_cast<int64_t>(k % L))]) << k;
    // Multiplies r by x for the next k: the coefficients shift up by one, and the one pushed out
    // to x^607 comes back at x^0 and x^334.
    const uint64_t top = r[L - 1];
    std::copy_backward(r.begin(), r.end() - 1, r.end());
    r[0] = top;
    r[L - kShuffleTap] += top;
  }
}

TEST(SudokuTables, SameKeySameTableAndEverySetDecodes) {
  auto a = *NewTableWithCustom("seed-a", "prefer_entropy", "");
  auto b = *NewTableWithCustom("seed-a", "prefer_entropy", "");
  auto c = *NewTableWithCustom("seed-b", "prefer_entropy", "");
  EXPECT_EQ(a->encode_table, b->encode_table);
  EXPECT_NE(a->encode_table, c->encode_table);
  EXPECT_EQ(a->Hint(), b->Hint());
  EXPECT_NE(a->Hint(), c->Hint());
  for (const auto& t : {a, *NewTableWithCustom("seed-a", "prefer_ascii", "")}) {
    for (int v = 0; v < 256; ++v) {
      const auto& sets = t->encode_table[v];
      ASSERT_TRUE(sets.size() == 12 || sets.size() == 128) << v << " " << sets.size();
      for (const HintSet& s : sets) {
        for (uint8_t h : s) ASSERT_TRUE(t->Layout().IsHint(h));
        ASSERT_EQ(t->Decode(s[0], s[1], s[2], s[3]), v);
        // Decode must not depend on the order of the four hints.
        ASSERT_EQ(t->Decode(s[3], s[1], s[0], s[2]), v);
      }
    }
  }
}

// Every four clues of every grid: exactly the table's hint sets decode, to their own byte; clues
// of an unused grid, of several grids or on a repeated cell decode to nothing.
TEST(SudokuTables, DecodeAcceptsExactlyTheHintSets) {
  auto t = *NewTableWithCustom("seed-a", "prefer_entropy", "");
  std::set<std::pair<HintSet, int>> sets;
  for (int v = 0; v < 256; ++v) {
    for (HintSet s : t->encode_table[v]) {
      std::sort(s.begin(), s.end());
      sets.emplace(s, v);
    }
  }
  size_t decoded = 0;
  const ByteLayout& l = t->Layout();
  for (const Grid& g : GenerateAllGrids()) {
    for (int a = 0; a < 16; ++a)
      for (int b = a + 1; b < 16; ++b)
        for (int c = b + 1; c < 16; ++c)
          for (int d = c + 1; d < 16; ++d) {
            // Digits 1 to 4 become values 0 to 3. The loops try 1820 choices of four cells in each
            // of 288 grids, 524160 in all.
            HintSet s{l.HintByte(g[a] - 1, a), l.HintByte(g[b] - 1, b), l.HintByte(g[c] - 1, c),
                      l.HintByte(g[d] - 1, d)};
            const int v = t->Decode(s[3], s[0], s[2], s[1]);
            if (v < 0) continue;
            ++decoded;
            std::sort(s.begin(), s.end());
            ASSERT_TRUE(sets.contains({s, v}));
          }
  }
  // The loop has shown that whatever decodes is in the table; the count adds the other half, that
  // no hint set of the table is left out.
  EXPECT_EQ(decoded, sets.size());
  const HintSet& s = t->encode_table[7][0];
  EXPECT_EQ(t->Decode(s[0], s[0], s[1], s[2]), -1);
  EXPECT_EQ(t->Decode(s[0], s[1], s[2], 0x80), -1);  // padding, not a hint
}

TEST(SudokuTables, TypeParsing) {
  struct Case {
    std::string_view text;
    std::string_view canonical;  // empty: an error
  };
  // Outer blanks and letter case do not count. A direction left empty means entropy, and a pair
  // with equal halves shrinks to the plain name, so up__down_ becomes prefer_entropy. An up half
  // alone or a second down part is an error.
  const Case cases[] = {
      {" Prefer_ASCII ", "prefer_ascii"},
      {"ascii", "prefer_ascii"},
      {"", "prefer_entropy"},
      {"entropy", "prefer_entropy"},
      {"up__down_", "prefer_entropy"},
      {"up_ascii_down_prefer_entropy", "up_ascii_down_entropy"},
      {"UP_Entropy_DOWN_ascii", "up_entropy_down_ascii"},
      {"up_ascii", ""},
      {"up_ascii_down_ascii_down_ascii", ""},
      {"binary", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeASCIIMode(c.text);
    if (c.canonical.empty()) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), "invalid ascii mode: " + std::string(c.text));
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.canonical) << c.text;
    }
  }
}

TEST(SudokuTables, OppositeDirection) {
  for (std::string_view type : {"prefer_ascii", "prefer_entropy"}) {
    auto t = *NewTableWithCustom("k", type, "");
    // With one type for both directions a table is its own opposite.
    EXPECT_EQ(t->OppositeDirection().get(), t.get()) << type;
  }
  auto up = *NewTableWithCustom("k", "up_ascii_down_entropy", "");
  auto down = up->OppositeDirection();
  up.reset();  // the downlink keeps the pair alive
  EXPECT_TRUE(down->Layout().name == "entropy");
  auto back = down->OppositeDirection();
  EXPECT_TRUE(back->is_ascii);
  EXPECT_EQ(back->OppositeDirection().get(), down.get());
  // Both tables of a pair carry the same hint, whichever direction is asked.
  EXPECT_EQ(back->Hint(), down->Hint());
}

TEST(SudokuLayouts, CustomPatterns) {
  auto plain = *NewTableWithCustom("k", "prefer_entropy", "xppvvvvx");
  auto spaced = *NewTableWithCustom("k", "prefer_entropy", " X P P V V V V X ");
  EXPECT_EQ(plain->Layout().name, "custom(xppvvvvx)");
  EXPECT_EQ(spaced->Layout().name, "custom(xppvvvvx)");
  EXPECT_EQ(plain->encode_table, spaced->encode_table);
  EXPECT_NE(plain->Hint(), spaced->Hint());  // the hint sees the pattern as written
  EXPECT_EQ(plain->padding_pool.size(), 44u);
  EXPECT_EQ(plain->Layout().pad_marker, plain->padding_pool.front());
  for (uint8_t b : plain->padding_pool) EXPECT_FALSE(plain->Layout().IsHint(b));

  // An ASCII table ignores the pattern, in its layout and in its hint.
  EXPECT_EQ((*NewTableWithCustom("k", "prefer_ascii", "xppvvvvx"))->Hint(),
            (*NewTableWithCustom("k", "prefer_ascii", ""))->Hint());

  struct Bad {
    std::string_view pattern, error;
  };
  // The length is checked before the symbols and the symbols before the counts: the second pattern
  // is also one x short, but its q is what gets reported.
  for (const Bad& b : {Bad{"xppvvvv", "custom table must have 8 symbols, got 7"},
                       Bad{"xppvvvvq", "invalid char 'q' in custom table"},
                       Bad{"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"}}) {
    auto t = NewTableWithCustom("k", "prefer_entropy", b.pattern);
    ASSERT_FALSE(t.has_value()) << b.pattern;
    EXPECT_EQ(t.error().Message(), b.error);
  }
}

TEST(SudokuLayouts, FixedLayouts) {
  auto ascii = NewASCIILayout();
  // Value 3 at position 15 is group 63, whose regular byte 0x7F is a control character; the layout
  // writes a newline instead and reads both bytes as 63.
  EXPECT_EQ(ascii->HintByte(3, 15), 0x0A);
  uint8_t g = 0;
  EXPECT_TRUE(ascii->DecodePackedGroup(0x0A, g));
  EXPECT_EQ(g, 63);
  EXPECT_TRUE(ascii->DecodePackedGroup(0x7F, g));
  EXPECT_EQ(g, 63);
  EXPECT_EQ(ascii->padding_pool.size(), 32u);
  EXPECT_EQ(ascii->pad_marker, 0x3F);

  auto entropy = NewEntropyLayout();
  EXPECT_EQ(entropy->padding_pool,
            (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14, 0x85, 0x15, 0x86,
                                  0x16, 0x87, 0x17}));
  for (const auto& layout : {ascii, entropy, *NewCustomLayout("vvxppvvx")}) {
    for (int grp = 0; grp < 64; ++grp) {
      const uint8_t b = layout->GroupByte(grp);
      // A group packs the value into its upper two bits and the position into the lower four: 18
      // is value 1 at position 2.
      ASSERT_EQ(b, layout->HintByte(grp >> 4, grp & 0x0F));
      ASSERT_TRUE(layout->DecodePackedGroup(b, g)) << layout->name << " " << grp;
      ASSERT_EQ(g, grp) << layout->name;
    }
    for (uint8_t b : layout->padding_pool) EXPECT_FALSE(layout->IsHint(b)) << layout->name;
  }
  EXPECT_FALSE(ResolveLayout("binary", "").has_value());
}

TEST(SudokuRandom, PaddingThresholdsAndSmallBounds) {
  SudokuRand r(7);
  EXPECT_EQ(PickPaddingThreshold(&r, 0, 0), 0u);
  // Thresholds are fractions of 2^32, so 100 percent only fits a 64-bit type.
  EXPECT_EQ(PickPaddingThreshold(&r, 100, 100), uint64_t{1} << 32);
  // A maximum below the minimum gives way to the minimum: 50 percent of 2^32 is 2147483648.
  EXPECT_EQ(PickPaddingThreshold(&r, 50, 10), 2147483648u);
  EXPECT_EQ(PickPaddingThreshold(nullptr, 10, 20), 0u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_LT(PickPaddingThreshold(&r, -5, 200), uint64_t{1} << 32);
    EXPECT_EQ(r.Intn(0), 0);
    EXPECT_EQ(r.Intn(1), 0);
  }
  EXPECT_FALSE(ShouldPad(&r, 0));
  EXPECT_TRUE(ShouldPad(&r, uint64_t{1} << 32));
  // SplitMix64 from state 0 replaced by the golden ratio constant.
  SudokuRand zero(0), golden(0x9E3779B97F4A7C15);
  EXPECT_EQ(zero.Uint64(), golden.Uint64());
}

}  // namespace
}  // namespace ferrox::transport::sudoku::obfs::sudoku
