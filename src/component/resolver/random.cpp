/*
 * Draws list indexes with a 64-bit Mersenne Twister.
 */
#include "component/resolver/random.hpp"

#include <random>

#include "base/thread_engine.hpp"

namespace ferrox::component::resolver {

size_t RandIndex(size_t n) {
  // Both bounds are inclusive; n = 0 would wrap n - 1 to the maximum.
  return std::uniform_int_distribution<size_t>(0, n - 1)(ThreadEngine<std::mt19937_64>());
}

}  // namespace ferrox::component::resolver
