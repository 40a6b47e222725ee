// Seeded 64-bit hashing for in-process tables (the concurrent hash map, worker choice). Values are
// compared only within one process and never stored: each run draws its own seeds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/net/netip.hpp"

namespace ferrox::common::maphash {

// Selects one hash function of the family; never 0.
struct Seed {
  uint64_t value = 0;
  friend bool operator==(Seed, Seed) = default;
};

// A fresh random seed.
Seed MakeSeed();

// The seeded hash of raw bytes; low and high bits are both well mixed.
uint64_t Bytes(Seed seed, const void* data, size_t len);

inline uint64_t Comparable(Seed seed, std::string_view s) { return Bytes(seed, s.data(), s.size()); }
// Integers hash by value (an int and a long of equal value hash alike).
template <typename T>
  requires std::is_integral_v<T>
uint64_t Comparable(Seed seed, T v) {
  const auto u = static_cast<uint64_t>(v);
  return Bytes(seed, &u, sizeof u);
}
// All 128 bits of the address, its family, its zone and the port.
uint64_t Comparable(Seed seed, const net::IPAddr& addr);
uint64_t Comparable(Seed seed, const net::AddrPort& ap);

}  // namespace ferrox::common::maphash
