// AEAD primitives for the framed codecs (Shadowsocks, VMess, Snell, Sudoku …), taken by name from
// one method table. Every primitive seals and opens in place with a detached 16-byte tag written
// right behind the data, so a frame is built and checked inside one buffer. An instance keeps its
// library context for its whole life: sealing and opening allocate nothing.
//
// Back ends: AES-GCM is ours over the AVX-512 AES instructions where the processor has them
// (gcm_vaes.hpp), libgcrypt's elsewhere and for AES-192; OpenSSL for AES-CCM and
// ChaCha20-Poly1305; libsodium for XChaCha20-Poly1305; libgcrypt for AES-GCM-SIV;
// ChaCha8-Poly1305 is ours (chacha.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"

namespace ferrox::common::frame {

inline constexpr size_t kTagSize = 16;

class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  size_t Overhead() const { return kTagSize; }
  // Encrypts `buf`'s first `n` bytes in place and writes the tag to the kTagSize bytes after them
  // (`buf` holds n + kTagSize bytes). Never fails for a well-formed call.
  virtual void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
                    std::span<const std::byte> aad = {}) = 0;
  // As Seal, but from `in` into `out` (in.size() + kTagSize bytes, not overlapping `in`): a frame
  // built in its send buffer without first copying the data there.
  virtual void SealTo(std::span<const std::byte> nonce, std::span<const std::byte> in, std::span<std::byte> out,
                      std::span<const std::byte> aad = {});
  // Checks and decrypts `buf` (ciphertext followed by its tag) in place; the plaintext is the first
  // buf.size() - kTagSize bytes. False when the tag does not match; the bytes are then garbage
  // and must not be used.
  virtual bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf,
                    std::span<const std::byte> aad = {}) = 0;
  // As Open, but the plaintext goes to `out` (buf.size() - kTagSize bytes, not overlapping `buf`),
  // straight into a reader's buffer; `buf` may be left decrypted or not.
  virtual bool OpenTo(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<std::byte> out,
                      std::span<const std::byte> aad = {});
};
using AeadPtr = std::unique_ptr<Aead>;

// One row of the method table.
struct AeadMethod {
  std::string_view name;  // our primitive name ("aes-128-gcm", "chacha8-poly1305" …)
  size_t key_size;
  size_t nonce_size;
  // Makes an instance keyed with `key` (exactly key_size bytes).
  AeadPtr (*make)(std::span<const std::byte> key);
};

// The method of `name`, or nullptr.
const AeadMethod* FindAead(std::string_view name);

// Direct constructors, for codecs whose method is fixed. Each checks the key length against the
// primitive's and fails with "aes: invalid key size N" (AES) or "chacha: invalid key size N".
Result<AeadPtr> NewAesGcm(std::span<const std::byte> key);
Result<AeadPtr> NewAesCcm(std::span<const std::byte> key);
Result<AeadPtr> NewAesGcmSiv(std::span<const std::byte> key);
Result<AeadPtr> NewChacha20Poly1305(std::span<const std::byte> key);

// The error an Open failure is reported with: "message authentication failed".
const Error& ErrOpen();

}  // namespace ferrox::common::frame

namespace ferrox::common::frame {

// HKDF (RFC 5869) with the digest named (OpenSSL's names: "SHA1", "SHA256"): fills `out` from
// `secret`, `salt` and `info`.
Error Hkdf(const char* digest, std::span<const std::byte> secret, std::span<const std::byte> salt,
           std::span<const std::byte> info, std::span<std::byte> out);

// Fills `out` from the system's cryptographically secure source.
void RandomBytes(std::span<std::byte> out);

// Initialises libgcrypt once for the process; every user of its ciphers calls it first.
void InitGcrypt();

}  // namespace ferrox::common::frame
