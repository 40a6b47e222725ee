// The Shadowsocks AEAD methods: a key, a primitive from the shared AEAD table, and the per-salt
// subkey (HKDF-SHA1 with the info "ss-subkey") that every connection direction and every datagram
// is sealed under.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {

class Cipher {
 public:
  virtual ~Cipher() = default;
  // A fresh AEAD instance under the subkey of `salt` (the same for both directions).
  virtual Result<common::frame::AeadPtr> Decrypter(std::span<const std::byte> salt) const = 0;
  virtual Result<common::frame::AeadPtr> Encrypter(std::span<const std::byte> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// "key size error: need N bytes".
Error KeySizeError(size_t need);

// The method objects. The AES ones take 16, 24 or 32 bytes (the GCM-SIV one 16 or 32) and report
// the AES primitive's key-size error otherwise; the ChaCha ones take 32 bytes and report
// KeySizeError(32). XChacha8Poly1305 is the 20-round XChaCha20-Poly1305: the name is kept for
// configurations that use it.
Result<CipherPtr> AESGCM(std::span<const std::byte> key);
Result<CipherPtr> AESCCM(std::span<const std::byte> key);
Result<CipherPtr> AESGCMSIV(std::span<const std::byte> key);
Result<CipherPtr> Chacha20Poly1305(std::span<const std::byte> key);
Result<CipherPtr> XChacha20Poly1305(std::span<const std::byte> key);
Result<CipherPtr> Chacha8Poly1305(std::span<const std::byte> key);
Result<CipherPtr> XChacha8Poly1305(std::span<const std::byte> key);
// Ascon-128 and Ascon-128a: 16-byte keys and salts, 16-byte nonces; KeySizeError(16) otherwise.
Result<CipherPtr> Ascon128(std::span<const std::byte> key);
Result<CipherPtr> Ascon128a(std::span<const std::byte> key);
// Methods whose primitive is ours (no system library has them); each takes exactly its key size
// (AEGIS-128L, LEA-128 and Rabbit 16 bytes, LEA-192 24, AEGIS-256, LEA-256 and Deoxys-II 32, AEZ 48) and
// reports KeySizeError otherwise.
Result<CipherPtr> Aegis128L(std::span<const std::byte> key);
Result<CipherPtr> Aegis256(std::span<const std::byte> key);
Result<CipherPtr> Lea128Gcm(std::span<const std::byte> key);
Result<CipherPtr> Lea192Gcm(std::span<const std::byte> key);
Result<CipherPtr> Lea256Gcm(std::span<const std::byte> key);
Result<CipherPtr> Rabbit128Poly1305(std::span<const std::byte> key);
Result<CipherPtr> DeoxysII256(std::span<const std::byte> key);
Result<CipherPtr> Aez384(std::span<const std::byte> key);

}  // namespace ferrox::transport::shadowsocks::shadowaead
