// Packet protection and random numbers from GnuTLS, through ngtcp2's GnuTLS crypto library.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <optional>

#include "transport/quic/tls_backend.hpp"

namespace ferrox::transport::quic {

namespace gnutls_backend {

namespace eng = component::tls::engine;

// The GnuTLS algorithms ngtcp2's crypto library runs for a suite: AEAD, hash, header protection.
struct Algorithms {
  // The cipher for header protection sits beside the packet AEAD because the two run with separate
  // keys and contexts.
  gnutls_cipher_algorithm_t aead, hp;
  gnutls_digest_algorithm_t md;
  uint64_t max_encryption, max_decryption_failure;
};

std::optional<Algorithms> AlgorithmsOf(const eng::CipherSuite& suite) {
  switch (suite.id) {
    case eng::kAes128GcmSha256:
      // CBC serves here as a one-block cipher: with a zero IV, its first block is plain AES of the
      // input, which is what an AES header mask needs. The packet limit 1 << 23 is 8,388,608 per
      // key.
      return Algorithms{GNUTLS_CIPHER_AES_128_GCM, GNUTLS_CIPHER_AES_128_CBC, GNUTLS_DIG_SHA256, 1ULL << 23, 1ULL << 52};
    case eng::kAes256GcmSha384:
      return Algorithms{GNUTLS_CIPHER_AES_256_GCM, GNUTLS_CIPHER_AES_256_CBC, GNUTLS_DIG_SHA384, 1ULL << 23, 1ULL << 52};
    case eng::kChaCha20Poly1305Sha256:
      // The _32 variant takes a 16-byte IV, a 32-bit counter then a 96-bit nonce, the same layout
      // as a header protection sample.
      return Algorithms{GNUTLS_CIPHER_CHACHA20_POLY1305, GNUTLS_CIPHER_CHACHA20_32, GNUTLS_DIG_SHA256, 1ULL << 62,
                        1ULL << 36};
    default:
      return std::nullopt;
  }
}

}  // namespace gnutls_backend

bool SuiteCryptoCtx(const component::tls::engine::CipherSuite& suite, ngtcp2_crypto_ctx& ctx) {
  const auto alg = gnutls_backend::AlgorithmsOf(suite);
  // An unknown suite leaves before any field of `ctx` is written.
  if (!alg) return false;
  // The handle carries the enum value itself, not an address, so nothing is allocated or freed;
  // InitHeaderProtection casts it back.
  ctx.aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(alg->aead));
  ctx.aead.max_overhead = gnutls_cipher_get_tag_size(alg->aead);
  ngtcp2_crypto_md_init(&ctx.md, reinterpret_cast<void*>(static_cast<intptr_t>(alg->md)));
  ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(alg->hp));
  ctx.max_encryption = alg->max_encryption;
  ctx.max_decryption_failure = alg->max_decryption_failure;
  return true;
}

bool InitHeaderProtection(ngtcp2_crypto_cipher_ctx& hp_ctx, const ngtcp2_crypto_cipher& hp,
                          std::span<const uint8_t> key) {
  gnutls_cipher_hd_t hd = nullptr;
  gnutls_datum_t datum{const_cast<uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
  const auto alg = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<intptr_t>(hp.native_handle));
  // No IV is given yet, since the mask depends on each packet's sample. On failure `hp_ctx` stays
  // untouched.
  if (gnutls_cipher_init(&hd, alg, &datum, nullptr) != 0) return false;
  hp_ctx.native_handle = hd;
  return true;
}

void FreeHeaderProtection(ngtcp2_crypto_cipher_ctx& hp_ctx) {
  // The handle is not cleared, so free each context once.
  if (hp_ctx.native_handle) gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(hp_ctx.native_handle));
}

void RandomBytes(std::span<uint8_t> out) { gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size()); }

void KeyBytes(std::span<uint8_t> out) { gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size()); }

}  // namespace ferrox::transport::quic
