// The pieces the VLESS encryption handshake's client and server share: sizes, byte helpers, the
// X25519 exchange, the settings grammar and the padded writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "common/frame/blake3.hpp"
#include "common/net/conn.hpp"
#include "component/tls/engine/mlkem768.hpp"
#include "transport/vless/encryption.hpp"

namespace ferrox::transport::vless::encryption::pieces {

namespace mlkem = component::tls::engine::mlkem768;

inline constexpr std::string_view kScheme = "mlkem768x25519plus";
inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kSeedSize = 64;
inline constexpr size_t kClientKeysSize = mlkem::kEncapsulationKeySize + kX25519Size;  // 1216
inline constexpr size_t kServerKeysSize = mlkem::kCiphertextSize + kX25519Size;        // 1120
inline constexpr size_t kClientFixed = 16 + 18 + (kClientKeysSize + kTagSize);  // without R and padding: 1266
inline constexpr size_t kServerFixed = kServerKeysSize + kTagSize + 16 + kTagSize;  // 1168
inline constexpr size_t kTicketSize = 16;
inline constexpr size_t kSealedTicket = kTicketSize + kTagSize;
inline constexpr int64_t kMaxTicketLifetime = 0xFFFF;  // the ticket carries it in two bytes
inline constexpr int64_t kMaxPaddingTotal = 65553;

using Secret = std::array<std::byte, 32>;

inline std::span<const uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}
inline std::span<const std::byte> B(std::span<const uint8_t> b) { return std::as_bytes(b); }

inline std::array<std::byte, 32> Hash32(std::span<const std::byte> data) {
  std::array<std::byte, 32> h;
  common::frame::Blake3Hash(data, h);
  return h;
}

inline void PutU16(std::span<std::byte> at, size_t v) {
  at[0] = std::byte(v >> 8 & 0xFF);
  at[1] = std::byte(v & 0xFF);
}
inline size_t GetU16(std::span<const std::byte> at) {
  return std::to_integer<size_t>(at[0]) << 8 | std::to_integer<size_t>(at[1]);
}

inline Bytes Concat(std::span<const std::byte> a, std::span<const std::byte> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline std::span<const std::byte, 16> Iv16(std::span<const std::byte> b) { return b.first<16>(); }

// Uniform in [lo, hi).
int64_t RandRange(int64_t lo, int64_t hi);

std::optional<Secret> X25519(std::span<const std::byte> private_key, std::span<const std::byte> peer);
std::optional<Bytes> X25519Public(std::span<const std::byte> private_key);
const Error& ErrX25519();
const Error& ErrMlkemKey();

// One setting value, client's or server's.
struct Value {
  XorMode mode = XorMode::kNative;
  std::string_view third;
  std::vector<Bytes> keys;
  std::string padding;
};

// The shared grammar; nullopt for any malformed value.
std::optional<Value> ParseValue(std::string_view text, size_t small_key, size_t large_key);
std::optional<int64_t> ParseDecimal(std::string_view s);
size_t RelaysLength(const std::vector<RelayKey>& keys);
RelayKey MakeRelayKey(Bytes public_bytes);

// Writes `buf` in the drawn pieces: `fixed` bytes with the first length, then each further length
// on its own, waiting the drawn gap after each.
Task<Error> WritePadded(common::net::Conn& conn, std::span<const std::byte> buf, size_t fixed,
                        const DrawnPadding& pad);
Task<Result<Bytes>> ReadN(common::net::Conn& conn, size_t n);

}  // namespace ferrox::transport::vless::encryption::pieces
