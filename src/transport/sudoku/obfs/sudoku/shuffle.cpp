/*
 * Fills the 607-word state with three Park-Miller values per word XORed with a fixed table, then
 * steps it by adding one word to another, with both indices walking backwards. Bounded scales the
 * draws of Next.
 */
#include "transport/sudoku/obfs/sudoku/shuffle.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {
namespace {

constexpr int64_t kModulus = 2147483647;  // 2^31 - 1

// Park-Miller x := 48271 x mod (2^31 - 1), by Schrage's method so that nothing overflows.
int64_t ParkMiller(int64_t x) {
  // Works because 2^31 - 1 = 48271 * 44488 + 3399.
  const int64_t hi = x / 44488, lo = x % 44488;
  x = 48271 * lo - 3399 * hi;
  return x < 0 ? x + kModulus : x;
}

}  // namespace

ShuffleRand::ShuffleRand(int64_t seed) {
  seed %= kModulus;
  if (seed < 0) seed += kModulus;
  // Zero is a fixed point of ParkMiller and would leave every word without seed material.
  if (seed == 0) seed = 89482311;
  int64_t x = seed;
  for (int i = -20; i < kShuffleLength; ++i) {
    x = ParkMiller(x);
    if (i < 0) continue;
    uint64_t u = static_cast<uint64_t>(x) << 40;
    x = ParkMiller(x);
    u ^= static_cast<uint64_t>(x) << 20;
    x = ParkMiller(x);
    u ^= static_cast<uint64_t>(x);
    vec_[i] = u ^ static_cast<uint64_t>(kShuffleCooked[i]);
  }
}

uint64_t ShuffleRand::Next() {
  if (--tap_ < 0) tap_ += kShuffleLength;
  if (--feed_ < 0) feed_ += kShuffleLength;
  vec_[feed_] += vec_[tap_];
  return vec_[feed_];
}

uint32_t ShuffleRand::Bounded(uint32_t n) {
  auto draw = [this] { return static_cast<uint32_t>((Next() & (~uint64_t{0} >> 1)) >> 31); };
  uint64_t p = uint64_t{draw()} * n;
  if (static_cast<uint32_t>(p) < n) {
    // This is 2^32 mod n, for example 6 for n = 10; redrawing when the low half is below it
    // removes the bias.
    const uint32_t t = static_cast<uint32_t>(-n) % n;
    while (static_cast<uint32_t>(p) < t) p = uint64_t{draw()} * n;
  }
  return static_cast<uint32_t>(p >> 32);
}

}  // namespace ferrox::transport::sudoku::obfs::sudoku
