// The per-connection random source of the obfuscation connections and the padding-probability
// rule. Cheap and not safe for concurrent use: each connection owns one and uses it under its
// write lock.
#pragma once

#include <cstdint>

namespace ferrox::transport::sudoku::obfs::sudoku {

// SplitMix64 over one 64-bit state.
class SudokuRand {
 public:
  // Seeded from the system's secure random source.
  SudokuRand();
  explicit SudokuRand(uint64_t seed) : state_(seed == 0 ? kGolden : seed) {}

  // Inline: the encoders draw once or twice per byte.
  uint64_t Uint64() {
    state_ += kGolden;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  }
  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  // In [0, n) by a multiply-shift (no rejection); 0 for n below 2.
  int Intn(int n) {
    if (n < 2) return 0;
    return static_cast<int>((uint64_t(n) * Uint32()) >> 32);
  }

 private:
  static constexpr uint64_t kGolden = 0x9E3779B97F4A7C15;
  uint64_t state_;
};

// The connection's padding probability as a threshold on a 32-bit draw, uniform in [min %, max %).
uint64_t PickPaddingThreshold(SudokuRand* r, int min_percent, int max_percent);
// Whether to pad at one opportunity.
bool ShouldPad(SudokuRand* r, uint64_t threshold);

}  // namespace ferrox::transport::sudoku::obfs::sudoku
