// The packet cipher under the FEC layer. Every crypt but "null" and "aes-128-gcm" prepends a
// 16-byte random nonce and a CRC-32 (little-endian) of the rest, then encrypts the whole packet;
// a receiver drops a packet whose checksum fails. Block ciphers run in CFB mode with a fixed IV and
// a fresh state per packet (the random first block is what makes packets differ).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ferrox::transport::kcp {

inline constexpr size_t kKeySize = 32;
using Key = std::array<std::byte, kKeySize>;

// PBKDF2-HMAC-SHA1 over `key` with the tunnel's fixed salt, 4096 rounds, 32 bytes.
Key DeriveKey(std::string_view key);

// Whether `crypt` names a cipher of the table (exact spelling).
bool KnownCrypt(std::string_view crypt);

// One direction's packet cipher; not thread-safe (each user holds its own, see CipherSpec).
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Bytes the sealed packet adds to the payload.
  virtual size_t Overhead() const = 0;
  // `packet` holds HeaderRoom() reserved bytes, then the payload; on return it is the wire form.
  virtual void Seal(std::vector<std::byte>& packet) = 0;
  // Bytes Seal wants reserved in front of the payload.
  virtual size_t HeaderRoom() const = 0;
  // Decrypts `packet` in place; the payload, or an empty span when the packet fails its check.
  virtual std::span<std::byte> Open(std::span<std::byte> packet) = 0;
};

// A crypt name with its key: makes any number of independent ciphers.
class CipherSpec {
 public:
  // Unknown names (and any other spelling) fall back to "aes" (see Effective()).
  CipherSpec(std::string_view crypt, std::string_view key);
  // The name in force after the fallback.
  const std::string& Effective() const { return name_; }
  std::unique_ptr<PacketCipher> Make() const;
  size_t Overhead() const;

 private:
  std::string name_;
  Key key_{};
  std::vector<std::byte> table_;  // xor only
};

}  // namespace ferrox::transport::kcp
