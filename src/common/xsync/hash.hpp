// Seeded 64-bit hashing of map keys, through the process's one seeded hash family. Both the low
// bits (slot tags) and the bits from 7 upward (bucket index) of the result are used.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

#include "common/maphash/maphash.hpp"

namespace ferrox::common::xsync {

// A fresh non-zero seed.
inline uint64_t MakeSeed() { return maphash::MakeSeed().value; }

// The seeded hash of a key type: text by its bytes, integers and enumerations by value, addresses
// by their content, and any other type through its std::hash specialisation, hashed again with the
// seed.
template <typename K>
struct SeededHash {
  uint64_t operator()(uint64_t seed, const K& key) const {
    const maphash::Seed s{seed};
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return maphash::Comparable(s, std::string_view(key));
    } else if constexpr (std::is_enum_v<K>) {
      return maphash::Comparable(s, static_cast<std::underlying_type_t<K>>(key));
    } else if constexpr (requires { maphash::Comparable(s, key); }) {
      return maphash::Comparable(s, key);
    } else {
      return maphash::Comparable(s, static_cast<uint64_t>(std::hash<K>{}(key)));
    }
  }
};

}  // namespace ferrox::common::xsync
