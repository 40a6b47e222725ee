/*
 * Hashes byte ranges to 64 bits under a seed and builds the address hashes on that. Bytes keeps a
 * running state, absorbs long input in 48- and 16-byte steps, then joins state, last bytes and
 * length. The AddrPort overload hashes its IPAddr first and mixes in the port.
 */
#include "common/maphash/maphash.hpp"

#include <cstring>

#include "common/utils/fastrand.hpp"

namespace ferrox::common::maphash {
namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642f;
constexpr uint64_t kP1 = 0xe7037ed1a0b428db;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3;
constexpr uint64_t kP3 = 0x589965cc75374cc3;

// The folded 128-bit product: the mixing step of the whole family.
uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t R8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint64_t R4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

Seed MakeSeed() {
  uint64_t v = 0;
  while (v == 0) v = utils::FastRand64();
  return Seed{v};
}

uint64_t Bytes(Seed seed, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t s = seed.value ^ Mix(seed.value ^ kP0, kP1);
  uint64_t a = 0;
  uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      // Overlapping 4-byte reads cover all of 4 to 16 bytes without passing the end: q is 0 below
      // 8, 4 up to 15, and 8 at 16.
      const size_t q = (len >> 3) << 2;
      a = (R4(p) << 32) | R4(p + q);
      b = (R4(p + len - 4) << 32) | R4(p + len - 4 - q);
    } else if (len > 0) {
      a = (uint64_t{p[0]} << 16) | (uint64_t{p[len >> 1]} << 8) | p[len - 1];
    }
  } else {
    size_t i = len;
    if (i > 48) {
      uint64_t s1 = s;
      uint64_t s2 = s;
      do {
        s = Mix(R8(p) ^ kP1, R8(p + 8) ^ s);
        s1 = Mix(R8(p + 16) ^ kP2, R8(p + 24) ^ s1);
        s2 = Mix(R8(p + 32) ^ kP3, R8(p + 40) ^ s2);
        p += 48;
        i -= 48;
      } while (i > 48);
      s ^= s1 ^ s2;
    }
    while (i > 16) {
      s = Mix(R8(p) ^ kP1, R8(p + 8) ^ s);
      i -= 16;
      p += 16;
    }
    // Here i is 1 to 16, so these reads may reach back into consumed bytes, which exist because
    // len > 16. For len 20, i is 4 and bytes 4 to 19 are read.
    a = R8(p + i - 16);
    b = R8(p + i - 8);
  }
  const unsigned __int128 r = static_cast<unsigned __int128>(a ^ kP1) * (b ^ s);
  // Mixing in len separates "a" from "aa", whose a and b are equal.
  return Mix(static_cast<uint64_t>(r) ^ kP0 ^ len, static_cast<uint64_t>(r >> 64) ^ kP1);
}

uint64_t Comparable(Seed seed, const net::IPAddr& addr) {
  const auto& b = addr.As16Bytes();
  uint64_t h = Bytes(seed, b.data(), b.size());
  h = Mix(h ^ static_cast<uint64_t>(addr.BitLen()), kP2);
  if (!addr.Zone().empty()) h ^= Bytes(seed, addr.Zone().data(), addr.Zone().size());
  return h;
}

uint64_t Comparable(Seed seed, const net::AddrPort& ap) {
  return Mix(Comparable(seed, ap.addr) ^ kP3, uint64_t{ap.port} ^ seed.value);
}

}  // namespace ferrox::common::maphash
