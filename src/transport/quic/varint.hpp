// QUIC's variable-length integers (1, 2, 4 or 8 bytes, the top two bits giving the length), which
// the protocols above QUIC reuse for their own framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ferrox::transport::quic {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// The encoded length of `v` (v <= kMaxVarint).
inline size_t VarintSize(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

// The encoded length announced by a first byte.
inline size_t VarintSizeOf(std::byte first) { return size_t{1} << (std::to_integer<unsigned>(first) >> 6); }

inline void PutVarint(std::vector<std::byte>& out, uint64_t v) {
  const size_t n = VarintSize(v);
  const uint64_t tagged = v | (uint64_t{n == 1 ? 0u : n == 2 ? 1u : n == 4 ? 2u : 3u} << (8 * n - 2));
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<std::byte>(tagged >> (8 * i)));
}

// Takes one varint off the front of `in`; nullopt (and `in` unchanged) when it is cut short.
inline std::optional<uint64_t> TakeVarint(std::span<const std::byte>& in) {
  if (in.empty()) return std::nullopt;
  const size_t n = VarintSizeOf(in[0]);
  if (in.size() < n) return std::nullopt;
  uint64_t v = std::to_integer<uint64_t>(in[0]) & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | std::to_integer<uint64_t>(in[i]);
  in = in.subspan(n);
  return v;
}

}  // namespace ferrox::transport::quic
