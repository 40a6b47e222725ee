// The primitives VMess builds on: user-ID keys, the nested-HMAC KDF, FNV-1a, the SHAKE128 stream of
// the length masks, and one-block AES.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ferrox::transport::vmess {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;
using ByteView = std::span<const uint8_t>;

inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Bytes16 Md5(std::initializer_list<ByteView> parts);
Bytes32 Sha256(ByteView data);
Bytes16 HmacMd5(ByteView key, ByteView message);
uint32_t Fnv1a(ByteView data);
uint32_t Crc32(ByteView data);

// The VMess KDF: SHA-256 wrapped in one HMAC layer keyed "VMess AEAD KDF" and then one more layer
// per path element, the last element outermost; `key` is the message.
Bytes32 Kdf(ByteView key, std::initializer_list<ByteView> path);
Bytes16 Kdf16(ByteView key, std::initializer_list<ByteView> path);

// The 16 bytes of a user ID text: a UUID as written, any other text its name-based UUID.
Bytes16 UserID(std::string_view text);
Bytes16 CmdKey(const Bytes16& id);
// The next ID of the alter-ID chain.
Bytes16 NextAlterID(const Bytes16& id);

// The endless SHAKE128 output of a seed, read two bytes at a time.
class Shake128 {
 public:
  explicit Shake128(ByteView seed);
  ~Shake128();
  Shake128(const Shake128&) = delete;
  Shake128& operator=(const Shake128&) = delete;
  uint16_t Next16();

 private:
  void* h_ = nullptr;  // the library's digest handle
  std::array<uint8_t, 168> block_{};
  size_t pos_ = sizeof(block_);
};

// AES-128 on single 16-byte blocks. Safe for concurrent use.
class AesBlock {
 public:
  explicit AesBlock(const Bytes16& key) : key_(key) {}
  Bytes16 Encrypt(const Bytes16& in) const;
  Bytes16 Decrypt(const Bytes16& in) const;

 private:
  Bytes16 key_;
};

void RandomFill(std::span<uint8_t> out);

}  // namespace ferrox::transport::vmess
