/*
 * Draws 64-bit values from a per-thread counter whose steps are scrambled by a wide multiply, and
 * stretches one such value over a byte buffer.
 */
#include "common/utils/fastrand.hpp"

#include <bit>
#include <random>

namespace ferrox::common::utils {
namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642f;
constexpr uint64_t kP1 = 0xe7037ed1a0b428db;

uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  // Folds the high half of the 128-bit product into the low half.
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t SeedFromOs() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

uint64_t FastRand64() {
  thread_local uint64_t state = SeedFromOs();
  state += kP0;
  return Mix(state, state ^ kP1);
}

void UnsafeRandRead(std::span<uint8_t> out) {
  uint64_t seed = FastRand64();
  for (size_t i = 0; i < out.size(); i += 8) {
    const uint64_t x = (seed ^ kP0) * kP1;
    // The second bound cuts the last block short: 10 bytes take 8, then 2.
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] ^= static_cast<uint8_t>(x >> (8 * j));
    seed = std::rotl(x, 32);
  }
}

}  // namespace ferrox::common::utils
