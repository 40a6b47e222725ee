// The primitives the TLS 1.3 engine builds on, over libcrypto: hashes and HKDF with the TLS
// labels, the record AEADs, the key-exchange groups and the handshake signatures.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_pkey_st EVP_PKEY;

struct gcry_cipher_handle;  // libgcrypt's cipher handle

namespace ferrox::common::frame {
class GcmVaes;
}

namespace ferrox::component::tls::engine {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

enum class HashId : uint8_t { kSha256, kSha384 };
size_t HashSize(HashId id);
Bytes Digest(HashId id, ByteView data);
Bytes Hmac(HashId id, ByteView key, ByteView data);
Bytes HkdfExtract(HashId id, ByteView salt, ByteView ikm);
Bytes HkdfExpand(HashId id, ByteView prk, ByteView info, size_t length);
// HKDF-Expand-Label of TLS 1.3: the label gets the "tls13 " prefix here.
Bytes HkdfExpandLabel(HashId id, ByteView secret, std::string_view label, ByteView context, size_t length);
// Compares in time independent of the contents.
bool EqualBytes(ByteView a, ByteView b);
void RandomBytes(std::span<uint8_t> out);

enum class AeadId : uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;

// One AEAD key for one direction, its cipher context set up once: a message only sets the nonce.
class Aead {
 public:
  Aead(AeadId id, ByteView key, bool seal);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  bool Valid() const { return ctx_ != nullptr || gcm_ != nullptr || vaes_ != nullptr; }
  // Encrypts `text` in place and writes the tag to `tag`.
  bool Seal(ByteView nonce, ByteView aad, std::span<uint8_t> text, std::span<uint8_t> tag) {
    return Seal(nonce, aad, text, text.data(), {}, tag);
  }
  // Encrypts `text` into `out` (its size; `out` may be `text` itself), then `tail` in place as the
  // message's continuation (what follows `text` in `out`), and writes the tag to `tag`.
  bool Seal(ByteView nonce, ByteView aad, ByteView text, uint8_t* out, std::span<uint8_t> tail, std::span<uint8_t> tag);
  // Decrypts `text` in place; false when the tag does not match (the text is then garbage).
  bool Open(ByteView nonce, ByteView aad, std::span<uint8_t> text, ByteView tag) {
    return Open(nonce, aad, text, text.data(), tag);
  }
  // Decrypts `text` into `out` (its size; `out` may be `text` itself); false when the tag does not
  // match (`out` then holds garbage).
  bool Open(ByteView nonce, ByteView aad, ByteView text, uint8_t* out, ByteView tag);
  // Decrypts the first `room` bytes of `text` into `out` and the rest in place (where they are in
  // `text`); false when the tag does not match (both places then hold garbage).
  bool Open(ByteView nonce, ByteView aad, std::span<uint8_t> text, uint8_t* out, size_t room, ByteView tag);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;       // ChaCha20-Poly1305
  gcry_cipher_handle* gcm_ = nullptr;  // AES-GCM, where the processor lacks what vaes_ needs
  std::unique_ptr<common::frame::GcmVaes> vaes_;  // AES-GCM over the AVX-512 AES instructions
};

// Named groups of the key-share extension.
inline constexpr uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr uint16_t kGroupSecp384r1 = 0x0018;
inline constexpr uint16_t kGroupX25519 = 0x001d;
// The hybrid of ML-KEM-768 and X25519: the client's share is the encapsulation key followed by
// its X25519 share, the server's the ciphertext followed by its X25519 share, and the secret the
// ML-KEM secret followed by the X25519 one.
inline constexpr uint16_t kGroupX25519MlKem768 = 0x11ec;
// The older hybrid on Kyber-768 of the third round, in the other order: X25519 first in both
// shares and in the secret.
inline constexpr uint16_t kGroupX25519Kyber768 = 0x6399;
bool GroupSupported(uint16_t group);

// An ephemeral key of one group: its public share, and the shared secret with a peer's share.
class KeyShare {
 public:
  static Result<KeyShare> Generate(uint16_t group);
  // The server's answer to a client's share of `group`: its own share and the secret.
  struct Answer {
    Bytes share;
    Bytes secret;
  };
  static Result<Answer> Respond(uint16_t group, ByteView peer);
  uint16_t Group() const { return group_; }
  const Bytes& Public() const { return public_; }
  // The shared secret with `peer`; an error for a malformed or degenerate share.
  Result<Bytes> Agree(ByteView peer) const;
  // The X25519 secret with a bare 32-byte `peer` from the X25519 key of this share (of the
  // X25519 group or the hybrid one).
  Result<Bytes> AgreeX25519(ByteView peer) const;

 private:
  uint16_t group_ = 0;
  Bytes public_;
  std::shared_ptr<EVP_PKEY> key_;  // the X25519 part of a hybrid share
  std::shared_ptr<const Bytes> kem_decapsulation_key_;
};

// Signature schemes of CertificateVerify.
inline constexpr uint16_t kSigEcdsaP256Sha256 = 0x0403;
inline constexpr uint16_t kSigEcdsaP384Sha384 = 0x0503;
inline constexpr uint16_t kSigEcdsaP521Sha512 = 0x0603;
inline constexpr uint16_t kSigRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kSigRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kSigRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kSigEd25519 = 0x0807;
inline constexpr uint16_t kSigRsaPssPssSha256 = 0x0809;
inline constexpr uint16_t kSigRsaPssPssSha384 = 0x080a;
inline constexpr uint16_t kSigRsaPssPssSha512 = 0x080b;
// What a TLS 1.3 peer may use in CertificateVerify, in our order of preference.
const std::vector<uint16_t>& Tls13SignatureSchemes();

// Whether `key` signed `message` with `scheme` (a scheme that does not fit the key is an error).
Error VerifySignature(uint16_t scheme, EVP_PKEY* key, ByteView message, ByteView signature);
Result<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, ByteView message);
// The first of `offered` that `key` can sign with; 0 when none.
uint16_t PickScheme(EVP_PKEY* key, std::span<const uint16_t> offered);
// The same for TLS 1.2's ServerKeyExchange and CertificateVerify, where RSA PKCS#1 v1.5 (0x0401,
// 0x0501, 0x0601, 0x0201) is allowed as well and an ECDSA scheme names its hash, not the curve.
Error VerifyTls12Signature(uint16_t scheme, EVP_PKEY* key, ByteView message, ByteView signature);
Result<Bytes> SignTls12(uint16_t scheme, EVP_PKEY* key, ByteView message);
// The first of `offered` (the peer's order) that `key` can sign with in TLS 1.2; 0 when none.
uint16_t PickTls12Scheme(EVP_PKEY* key, std::span<const uint16_t> offered);

}  // namespace ferrox::component::tls::engine
