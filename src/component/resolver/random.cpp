#include "component/resolver/random.hpp"

#include <random>

namespace ferrox::component::resolver {

size_t RandIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace ferrox::component::resolver
