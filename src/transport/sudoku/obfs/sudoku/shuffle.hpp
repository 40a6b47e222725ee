// The generator that shuffles the grids of a table: an additive lagged Fibonacci generator over 607
// words, seeded from a signed 64-bit number. Every endpoint must draw the very same sequence from
// the same seed, so both the seeding and the bounded draw are fixed bit for bit.
#pragma once

#include <array>
#include <cstdint>

namespace ferrox::transport::sudoku::obfs::sudoku {

inline constexpr int kShuffleLength = 607;
inline constexpr int kShuffleTap = 273;

// The standard seeding words, XORed into the Park-Miller words at seeding.
extern const std::array<int64_t, kShuffleLength> kShuffleCooked;

class ShuffleRand {
 public:
  explicit ShuffleRand(int64_t seed);
  // One step of the generator.
  uint64_t Next();
  // A uniform draw in [0, n), 0 < n < 2^31.
  uint32_t Bounded(uint32_t n);

 private:
  std::array<uint64_t, kShuffleLength> vec_{};
  int tap_ = 0;
  int feed_ = kShuffleLength - kShuffleTap;
};

}  // namespace ferrox::transport::sudoku::obfs::sudoku
