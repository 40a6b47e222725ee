/*
 * Seeds the connection's generator from eight random bytes and turns a percentage range into one
 * threshold, which ShouldPad compares with 32-bit draws.
 */
#include "transport/sudoku/obfs/sudoku/rand.hpp"

#include <algorithm>
#include <array>

#include "common/frame/aead.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {

SudokuRand::SudokuRand() {
  std::array<std::byte, 8> b{};
  common::frame::RandomBytes(b);
  uint64_t seed = 0;
  for (std::byte x : b) seed = seed << 8 | static_cast<uint8_t>(x);
  state_ = seed == 0 ? kGolden : seed;
}

uint64_t PickPaddingThreshold(SudokuRand* r, int min_percent, int max_percent) {
  if (r == nullptr) return 0;
  // The maximum is raised to the minimum before both are capped, so a range of 30 to 10 becomes 30
  // to 30 and takes no draw.
  min_percent = std::max(min_percent, 0);
  max_percent = std::max(max_percent, min_percent);
  min_percent = std::min(min_percent, 100);
  max_percent = std::min(max_percent, 100);
  auto t = [](int p) { return (uint64_t(p) << 32) / 100; };
  const uint64_t lo = t(min_percent), hi = t(max_percent);
  if (hi <= lo) return lo;
  return lo + ((uint64_t{r->Uint32()} * (hi - lo)) >> 32);
}

bool ShouldPad(SudokuRand* r, uint64_t threshold) {
  if (threshold == 0 || r == nullptr) return false;
  // 100 % maps to exactly 2^32, above any 32-bit draw, so no draw is spent.
  if (threshold >= uint64_t{1} << 32) return true;
  return r->Uint32() < threshold;
}

}  // namespace ferrox::transport::sudoku::obfs::sudoku
