// Datagram obfuscation beneath the QUIC endpoint: the salted XOR of version 1 (16-byte salt,
// SHA-256 key stream), Salamander of version 2 (8-byte salt, BLAKE2b-256 key stream), and the
// packet connection that applies one to every datagram, optionally behind the 13-byte video-call
// header of the "wechat-video" carrier. Neither scheme authenticates anything: a wrong password
// yields garbage that QUIC drops.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/net/conn.hpp"

namespace ferrox::transport::hysteria {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Writes the obfuscated form of `in` to `out` (at least in.size() + Overhead() bytes); the
  // number of bytes written.
  virtual size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
  // Writes the plain form of `in` to `out`; 0 when the datagram is to be dropped (too short, or
  // `out` too small).
  virtual size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const = 0;
  // Bytes a datagram grows by.
  virtual size_t Overhead() const = 0;
};

using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

// Salt of `SaltSize` random bytes, then the payload XORed with a 32-byte key stream hashed from
// the key and the salt. Thread-safe: nothing is shared between calls but the key.
class SaltedXor final : public Obfuscator {
 public:
  enum class Hash { kSha256, kBlake2b256 };
  SaltedXor(std::string key, Hash hash) : key_(std::move(key)), hash_(hash) {}

  size_t Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const override;
  size_t Overhead() const override { return SaltSize(); }
  size_t SaltSize() const { return hash_ == Hash::kSha256 ? 16 : 8; }
  // The 32-byte key stream for `salt`.
  std::array<std::byte, 32> KeyStream(std::span<const std::byte> salt) const;
  // Obfuscate with a salt of the caller's (tests).
  void Apply(std::span<const std::byte> salt, std::span<const std::byte> in, std::span<std::byte> out) const;

 private:
  std::string key_;
  Hash hash_;
};

// Version 1's obfuscator ("obfs" of the hysteria proxy).
ObfuscatorPtr NewXPlusObfuscator(std::string key);
// Version 2's "salamander".
ObfuscatorPtr NewSalamander(std::string password);

// The video-call disguise header: 0xA1 0x08, a 32-bit big-endian counter, 0x00 0x10 0x11 0x18
// 0x30 0x22 0x30.
inline constexpr size_t kWeChatHeaderSize = 13;

// Applies `obfs` (may be null: pass-through) to every datagram of `inner`; with `wechat` each
// datagram also carries the disguise header. Reads drop datagrams the obfuscator refuses.
common::net::PacketConnPtr NewObfsPacketConn(common::net::PacketConnPtr inner, ObfuscatorPtr obfs, bool wechat = false);

}  // namespace ferrox::transport::hysteria
