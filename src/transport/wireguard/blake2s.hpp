// BLAKE2s (RFC 7693) with the keyed form, and the HMAC and HKDF-style key derivation built on it.
// libsodium offers only BLAKE2b, while the tunnel's handshake hashes with the 32-bit variant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferrox::transport::wireguard {

using Bytes32 = std::array<uint8_t, 32>;

class Blake2s {
 public:
  // `out_len` 1..32; `key` at most 32 bytes (empty: unkeyed).
  explicit Blake2s(size_t out_len = 32, std::span<const uint8_t> key = {});
  void Update(std::span<const uint8_t> data);
  // Writes out_len bytes; the object is spent afterwards.
  void Final(uint8_t* out);

 private:
  void Compress(bool last);

  std::array<uint32_t, 8> h_{};
  std::array<uint8_t, 64> block_{};
  size_t fill_ = 0;
  uint64_t count_ = 0;
  size_t out_len_;
};

// HASH(a || b …).
Bytes32 Hash(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// 16-byte keyed BLAKE2s (the handshake MACs).
std::array<uint8_t, 16> Mac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC-BLAKE2s with a 32-byte output.
Bytes32 Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// KDF_n: n chained outputs of HMAC keyed by HMAC(key, input); n is 1..3.
void Kdf(std::span<const uint8_t> key, std::span<const uint8_t> input, Bytes32* t1, Bytes32* t2 = nullptr,
         Bytes32* t3 = nullptr);

}  // namespace ferrox::transport::wireguard
