#include "common/net/websocket.hpp"

#include <array>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ferrox::common::net {

void MaskWebSocket(uint32_t key, std::span<std::byte> data) {
  // Bulk of the payload eight bytes at a time with the key repeated twice in a word; the
  // little-endian load makes byte i meet key byte (i mod 4) as the frame format requires.
  uint64_t key64 = static_cast<uint64_t>(key) | (static_cast<uint64_t>(key) << 32);
  size_t i = 0;
  const size_t n = data.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + i, 8);
    word ^= key64;
    std::memcpy(data.data() + i, &word, 8);
  }
  if (i + 4 <= n) {
    uint32_t word;
    std::memcpy(&word, data.data() + i, 4);
    word ^= key;
    std::memcpy(data.data() + i, &word, 4);
    i += 4;
  }
  for (; i < n; ++i) {
    data[i] ^= static_cast<std::byte>(key & 0xFF);
    key = (key >> 8) | (key << 24);
  }
}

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
