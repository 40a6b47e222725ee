// The classic Shadowsocks stream-cipher methods: a keystream per (key, IV), XORed over the whole
// direction (no framing, no integrity).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace ferrox::transport::shadowsocks::shadowstream {

// One direction's keystream; its position moves on by every byte processed.
class Stream {
 public:
  virtual ~Stream() = default;
  // dst = src XOR keystream (dst and src may be the same bytes; dst.size() == src.size()).
  virtual void XORKeyStream(std::span<std::byte> dst, std::span<const std::byte> src) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<StreamPtr> Decrypter(std::span<const std::byte> iv) const = 0;
  virtual Result<StreamPtr> Encrypter(std::span<const std::byte> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "key size error: need N bytes".
Error KeySizeError(size_t need);

// AES in CTR mode (the IV is the initial big-endian counter block) and in full-block CFB mode;
// keys of 16, 24 or 32 bytes.
Result<CipherPtr> AESCTR(std::span<const std::byte> key);
Result<CipherPtr> AESCFB(std::span<const std::byte> key);
// ChaCha20 with the 8-byte nonce and 64-bit counter, the IETF 12-byte nonce form, and XChaCha20
// (24-byte nonce); 32-byte keys. A block-counter overflow wraps instead of failing.
Result<CipherPtr> ChaCha20(std::span<const std::byte> key);
Result<CipherPtr> Chacha20IETF(std::span<const std::byte> key);
Result<CipherPtr> Xchacha20(std::span<const std::byte> key);
// RC4 keyed with MD5(key | IV); a 16-byte IV.
Result<CipherPtr> RC4MD5(std::span<const std::byte> key);
// A bare RC4 keystream under `key` (not empty), for codecs that key RC4 themselves.
StreamPtr NewRc4(std::span<const std::byte> key);

}  // namespace ferrox::transport::shadowsocks::shadowstream
