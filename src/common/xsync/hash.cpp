/*
 * Draws 64-bit seeds from a per-thread Mersenne Twister seeded by std::random_device, skipping
 * zero.
 */
#include "common/xsync/hash.hpp"

#include <random>

namespace ferrox::common::xsync {

uint64_t MakeSeed() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t seed;
  do {
    seed = rng();
  } while (seed == 0);
  return seed;
}

}  // namespace ferrox::common::xsync
