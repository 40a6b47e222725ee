#include "common/net/websocket.hpp"

#include <array>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ferrox::common::net {

void MaskWebSocketCopy(uint32_t key, std::span<std::byte> out, std::span<const std::byte> in) {
  // The bulk 64 bytes a turn in 16-byte lanes that hold the key four times (the compiler keeps
  // them in vector registers), then eight bytes at a time: the little-endian load makes byte i
  // meet key byte (i mod 4) as the frame format requires. Every lane is loaded before it is
  // stored, so `out` may be `in`.
  using Lanes = uint64_t __attribute__((vector_size(16)));
  const uint64_t key64 = static_cast<uint64_t>(key) | (static_cast<uint64_t>(key) << 32);
  const Lanes key_lanes = {key64, key64};
  const std::byte* src = in.data();
  std::byte* dst = out.data();
  const size_t n = in.size();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    Lanes a, b, c, d;
    std::memcpy(&a, src + i, 16);
    std::memcpy(&b, src + i + 16, 16);
    std::memcpy(&c, src + i + 32, 16);
    std::memcpy(&d, src + i + 48, 16);
    a ^= key_lanes;
    b ^= key_lanes;
    c ^= key_lanes;
    d ^= key_lanes;
    std::memcpy(dst + i, &a, 16);
    std::memcpy(dst + i + 16, &b, 16);
    std::memcpy(dst + i + 32, &c, 16);
    std::memcpy(dst + i + 48, &d, 16);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= key64;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < n; ++i) {
    dst[i] = src[i] ^ static_cast<std::byte>(key & 0xFF);
    key = (key >> 8) | (key << 24);
  }
}

void MaskWebSocket(uint32_t key, std::span<std::byte> data) { MaskWebSocketCopy(key, data, data); }

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, 60> block{};
  std::memcpy(block.data(), key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(block.data() + 24, kGUID.data(), kGUID.size());
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(block.data(), block.size(), digest.data());
  std::array<unsigned char, 29> out{};  // 28 characters and the terminator EVP writes
  EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), 28);
}

}  // namespace ferrox::common::net
