// The primitives the ShadowsocksR plugins share: whole keyed digests and plain digests (callers cut
// them to the width their wire format carries), the checksums of the block formats, and the
// xorshift128+ generator both ends seed from the same bytes so that the receiver can recompute the
// padding lengths and positions the sender chose. The generator never stands in for randomness that
// must be unpredictable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrox::transport::ssr::tools {

using Bytes = std::vector<std::byte>;

Bytes HmacMD5(std::span<const std::byte> key, std::span<const std::byte> data);
Bytes HmacSHA1(std::span<const std::byte> key, std::span<const std::byte> data);
Bytes MD5Sum(std::span<const std::byte> data);
Bytes SHA1Sum(std::span<const std::byte> data);
using HmacMethod = Bytes (*)(std::span<const std::byte>, std::span<const std::byte>);
using HashDigestMethod = Bytes (*)(std::span<const std::byte>);

uint32_t Crc32(std::span<const std::byte> data);
uint32_t Adler32(std::span<const std::byte> data);

class XorShift128Plus {
 public:
  uint64_t Next();
  // From the first 16 bytes (zero-padded when shorter), little-endian.
  void InitFromBin(std::span<const std::byte> in);
  // The same with the low 16 bits of `length` over the first two bytes, then four steps.
  void InitFromBinAndLength(std::span<const std::byte> in, size_t length);
  std::array<uint64_t, 2> s{};
};

// Little-endian helpers of the SSR formats.
inline void PutLE16(Bytes& out, uint16_t v) {
  out.push_back(std::byte(v));
  out.push_back(std::byte(v >> 8));
}
inline void PutLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte(v >> (8 * i)));
}
inline uint16_t LE16(const std::byte* p) { return uint16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8); }
inline uint32_t LE32(const std::byte* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace ferrox::transport::ssr::tools
