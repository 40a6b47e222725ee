// Hybrid public-key encryption in its base mode (no PSK, no sender key): the KEM of X25519 with
// HKDF-SHA256, the HKDF-SHA256 KDF and the AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 AEADs.
// The sender encapsulates a fresh secret to the recipient's public key and seals messages in
// order; the recipient opens them in the same order. ECH seals the inner ClientHello with it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "component/tls/engine/crypto.hpp"

namespace ferrox::component::tls::engine::hpke {

inline constexpr uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

struct Suite {
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};
bool Supported(const Suite& suite);

struct KeyPair {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 32 bytes
};
Result<KeyPair> GenerateKeyPair();
// The key pair that input keying material `ikm` stands for (deterministic).
Result<KeyPair> DeriveKeyPair(ByteView ikm);

// The keys both sides agree on; a Context seals (sender) or opens (recipient), each message
// under the next nonce.
class Context {
 public:
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  // ciphertext | tag.
  Result<Bytes> Seal(ByteView aad, ByteView plaintext);
  Result<Bytes> Open(ByteView aad, ByteView ciphertext);
  // A secret of `length` bytes for `exporter_context`, bound to this context.
  Bytes Export(ByteView exporter_context, size_t length) const;

 private:
  friend struct Setup;
  Context() = default;
  Bytes Nonce() const;

  std::unique_ptr<Aead> aead_;
  Bytes base_nonce_;
  Bytes exporter_secret_;
  Bytes suite_id_;
  uint64_t seq_ = 0;
  bool seal_ = false;
};

struct Sender {
  Bytes enc;  // the encapsulated key the recipient needs
  Context context;
};
// The sender's side for recipient key `pk_r`. `ephemeral` fixes the encapsulation key (tests);
// null draws a fresh one.
Result<Sender> SetupBaseS(const Suite& suite, ByteView pk_r, ByteView info, const KeyPair* ephemeral = nullptr);
// The recipient's side from the sender's `enc` and the private key `sk_r`.
Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView sk_r, ByteView info);

}  // namespace ferrox::component::tls::engine::hpke
