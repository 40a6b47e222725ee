// Seeded 64-bit hashing of map keys. Both the low bits (slot tags) and the bits from 7 upward
// (bucket index) of the result are used, so every input bit is mixed into all output bits.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ferrox::common::xsync {

namespace hash_detail {

inline uint64_t Mum(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

inline uint64_t Read64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace hash_detail

inline uint64_t HashBytes(uint64_t seed, std::string_view s) {
  using namespace hash_detail;
  uint64_t h = seed ^ Mum(s.size() ^ kP0, kP1);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    h = Mum(h ^ Read64(p), kP1);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = Mum(h ^ tail, kP2);
  }
  return Mum(h ^ kP0, h ^ kP2);
}

inline uint64_t HashWord(uint64_t seed, uint64_t v) {
  using namespace hash_detail;
  return Mum(Mum(seed ^ v, kP1) ^ kP0, seed ^ kP2);
}

// A fresh non-zero seed from the thread's random source.
uint64_t MakeSeed();

// The seeded hash of a key type: text by its bytes, integers and enumerations by value, and any
// other type through its std::hash specialisation mixed with the seed.
template <typename K>
struct SeededHash {
  uint64_t operator()(uint64_t seed, const K& key) const {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return HashBytes(seed, std::string_view(key));
    } else if constexpr (std::is_integral_v<K> || std::is_enum_v<K>) {
      return HashWord(seed, static_cast<uint64_t>(key));
    } else {
      return HashWord(seed, static_cast<uint64_t>(std::hash<K>{}(key)));
    }
  }
};

}  // namespace ferrox::common::xsync
