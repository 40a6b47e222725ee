// The 2022 Shadowsocks methods: keys given directly in base64 (never derived from a password),
// BLAKE3-derived session subkeys, timestamps in every header, and identity headers by which one
// server key fronts several user keys (AES methods only).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowsocks::shadowaead2022 {

struct Method {
  std::string_view name;
  size_t key_size;         // also the salt and subkey length
  std::string_view aead;   // the shared AEAD table's name for stream chunks (and AES datagram bodies)
  int xchacha_rounds;      // datagrams: 0 for the AES separate-header form, else XChaCha rounds
  bool identity_headers;   // whether a key list with identity keys is accepted
};

// The method of that exact name, or nullptr.
const Method* FindMethod(std::string_view name);

inline constexpr int64_t kMaxTimeDifference = 30;  // seconds, either way
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kMaxChunk = 65535;
inline constexpr size_t kIdentityHeaderSize = 16;
inline constexpr uint8_t kClientType = 0;
inline constexpr uint8_t kServerType = 1;

using Key = std::vector<std::byte>;

// A client's keys: identity keys, outermost first, then the user key that keys the session.
struct Keys {
  std::vector<Key> identity;
  Key user;
};

// One base64 key of the method's length.
Result<Key> DecodeKey(const Method& method, std::string_view text);
// "iPSK0:…:uPSK" (identity keys only for methods that carry them) or one key.
Result<Keys> ParseKeys(const Method& method, std::string_view text);

// The stream or datagram AEAD under derive_key("shadowsocks 2022 session subkey", key || salt).
common::frame::AeadPtr SessionAead(const Method& method, std::span<const std::byte> key,
                                   std::span<const std::byte> salt);
// The first 16 bytes of BLAKE3(key): how an identity header names the next key.
std::array<std::byte, 16> KeyHash(std::span<const std::byte> key);

// One AES block in ECB form (the identity headers and the datagram separate header), keyed with a
// 16- or 32-byte key. Not shared between threads.
class AesBlock {
 public:
  explicit AesBlock(std::span<const std::byte> key);
  ~AesBlock();
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;
  void Encrypt(std::span<std::byte, 16> block);
  void Decrypt(std::span<std::byte, 16> block);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The identity header that names `next` to the holder of `identity`, for the stream whose salt is
// `salt` (streams) — keyed with the identity subkey — or, with `salt` empty, for datagrams, where
// the key is `identity` itself and the block is mixed with the separate header `mix`.
std::array<std::byte, 16> StreamIdentityHeader(const Method& method, std::span<const std::byte> identity,
                                               std::span<const std::byte> next, std::span<const std::byte> salt);
// Opens a stream identity header: the hash of the key it names.
std::array<std::byte, 16> OpenStreamIdentityHeader(const Method& method, std::span<const std::byte> identity,
                                                   std::span<const std::byte> salt,
                                                   std::span<const std::byte, 16> header);

// Big-endian helpers for the headers.
inline void PutU16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
inline uint16_t GetU16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }
inline void PutU64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}
inline uint64_t GetU64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | uint64_t(p[i]);
  return v;
}

// The process clock's Unix seconds, and whether `ts` lies within the window around it.
int64_t NowSeconds();
bool FreshTimestamp(uint64_t ts);

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
