// ngtcp2's crypto callbacks over our own TLS engine's primitives, for a build without GnuTLS: the
// engine's AEADs protect the packets, its HKDF derives the keys (the Initial ones, key updates,
// tokens and reset tokens of ngtcp2's shared crypto code), and one block of AES or the start of a
// ChaCha20 stream masks the headers. Every handshake runs on the engine (engine_tls.cpp), which
// hands over its secrets and transport parameters itself: the calls of ngtcp2's crypto code that
// ask a TLS library for them are never made and fail.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "component/tls/engine/crypto.hpp"
#include "transport/quic/tls_backend.hpp"

extern "C" {
#include <crypto/shared.h>
}

namespace ferrox::transport::quic {

namespace engine_backend {

namespace eng = component::tls::engine;

// What a native handle of ngtcp2's crypto types holds here: the engine's AEAD or hash identifier
// plus one (zero is no handle), or one of these header protection ciphers.
enum class HpCipher : intptr_t { kAes128 = 1, kAes256, kChaCha20 };

void* Handle(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t Value(const void* handle) { return reinterpret_cast<intptr_t>(handle); }

void* AeadHandle(eng::AeadId id) { return Handle(static_cast<intptr_t>(id) + 1); }
eng::AeadId AeadOf(const ngtcp2_crypto_aead* aead) { return static_cast<eng::AeadId>(Value(aead->native_handle) - 1); }
void* MdHandle(eng::HashId id) { return Handle(static_cast<intptr_t>(id) + 1); }
eng::HashId MdOf(const ngtcp2_crypto_md* md) { return static_cast<eng::HashId>(Value(md->native_handle) - 1); }

size_t AeadKeySize(eng::AeadId id) { return id == eng::AeadId::kAes128Gcm ? 16 : 32; }

// The limits of RFC 9001 6.6 on packets sealed and forgeries seen under one key.
struct Limits {
  uint64_t max_encryption, max_decryption_failure;
};
constexpr Limits kAesGcmLimits{1ULL << 23, 1ULL << 52};
constexpr Limits kChaChaLimits{1ULL << 62, 1ULL << 36};

// One direction's header protection key: the cipher set up once with it. A ChaCha20 mask starts a
// new stream at each sample (its counter and nonce).
struct HpKey {
  HpCipher kind;
  EVP_CIPHER_CTX* ctx = nullptr;
  ~HpKey() { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* HpEvp(HpCipher kind) {
  switch (kind) {
    case HpCipher::kAes128:
      return EVP_aes_128_ecb();
    case HpCipher::kAes256:
      return EVP_aes_256_ecb();
    case HpCipher::kChaCha20:
      break;
  }
  return EVP_chacha20();
}

eng::ByteView View(const uint8_t* p, size_t n) { return {p, n}; }

}  // namespace engine_backend

bool SuiteCryptoCtx(const component::tls::engine::CipherSuite& suite, ngtcp2_crypto_ctx& ctx) {
  using namespace engine_backend;
  HpCipher hp = HpCipher::kChaCha20;
  Limits limits = kChaChaLimits;
  switch (suite.id) {
    case eng::kAes128GcmSha256:
      hp = HpCipher::kAes128;
      limits = kAesGcmLimits;
      break;
    case eng::kAes256GcmSha384:
      hp = HpCipher::kAes256;
      limits = kAesGcmLimits;
      break;
    case eng::kChaCha20Poly1305Sha256:
      break;
    default:
      return false;
  }
  ngtcp2_crypto_aead_init(&ctx.aead, AeadHandle(suite.aead));
  ngtcp2_crypto_md_init(&ctx.md, MdHandle(suite.hash));
  ctx.hp.native_handle = Handle(static_cast<intptr_t>(hp));
  ctx.max_encryption = limits.max_encryption;
  ctx.max_decryption_failure = limits.max_decryption_failure;
  return true;
}

bool InitHeaderProtection(ngtcp2_crypto_cipher_ctx& hp_ctx, const ngtcp2_crypto_cipher& hp,
                          std::span<const uint8_t> key) {
  return ngtcp2_crypto_cipher_ctx_encrypt_init(&hp_ctx, &hp, key.data()) == 0;
}

void FreeHeaderProtection(ngtcp2_crypto_cipher_ctx& hp_ctx) { ngtcp2_crypto_cipher_ctx_free(&hp_ctx); }

void RandomBytes(std::span<uint8_t> out) { component::tls::engine::RandomBytes(out); }

void KeyBytes(std::span<uint8_t> out) { component::tls::engine::RandomBytes(out); }

// ---------------------------------------------------------------------------------------------
// The functions ngtcp2's shared crypto code and its callbacks call (declared with C linkage at
// global scope by its headers: these are those functions).

namespace engine_backend {

extern "C" {

ngtcp2_crypto_aead* ngtcp2_crypto_aead_init(ngtcp2_crypto_aead* aead, void* aead_native_handle) {
  aead->native_handle = aead_native_handle;
  aead->max_overhead = eng::kAeadTagSize;
  return aead;
}

ngtcp2_crypto_aead* ngtcp2_crypto_aead_aes_128_gcm(ngtcp2_crypto_aead* aead) {
  return ngtcp2_crypto_aead_init(aead, AeadHandle(eng::AeadId::kAes128Gcm));
}

ngtcp2_crypto_aead* ngtcp2_crypto_aead_retry(ngtcp2_crypto_aead* aead) { return ngtcp2_crypto_aead_aes_128_gcm(aead); }

ngtcp2_crypto_md* ngtcp2_crypto_md_sha256(ngtcp2_crypto_md* md) {
  md->native_handle = MdHandle(eng::HashId::kSha256);
  return md;
}

ngtcp2_crypto_ctx* ngtcp2_crypto_ctx_initial(ngtcp2_crypto_ctx* ctx) {
  ngtcp2_crypto_aead_aes_128_gcm(&ctx->aead);
  ngtcp2_crypto_md_sha256(&ctx->md);
  ctx->hp.native_handle = Handle(static_cast<intptr_t>(HpCipher::kAes128));
  ctx->max_encryption = 0;
  ctx->max_decryption_failure = 0;
  return ctx;
}

// The suite of a TLS library's session: there is none on this road.
ngtcp2_crypto_ctx* ngtcp2_crypto_ctx_tls(ngtcp2_crypto_ctx*, void*) { return nullptr; }
ngtcp2_crypto_ctx* ngtcp2_crypto_ctx_tls_early(ngtcp2_crypto_ctx*, void*) { return nullptr; }

size_t ngtcp2_crypto_md_hashlen(const ngtcp2_crypto_md* md) { return eng::HashSize(MdOf(md)); }

size_t ngtcp2_crypto_aead_keylen(const ngtcp2_crypto_aead* aead) { return AeadKeySize(AeadOf(aead)); }

size_t ngtcp2_crypto_aead_noncelen(const ngtcp2_crypto_aead*) { return eng::kAeadNonceSize; }

}  // extern "C"

namespace {

int AeadCtxInit(ngtcp2_crypto_aead_ctx* aead_ctx, const ngtcp2_crypto_aead* aead, const uint8_t* key,
                       bool seal) {
  const eng::AeadId id = AeadOf(aead);
  auto cipher = std::make_unique<eng::Aead>(id, View(key, AeadKeySize(id)), seal);
  if (!cipher->Valid()) return -1;
  aead_ctx->native_handle = cipher.release();
  return 0;
}

}  // namespace

extern "C" {

int ngtcp2_crypto_aead_ctx_encrypt_init(ngtcp2_crypto_aead_ctx* aead_ctx, const ngtcp2_crypto_aead* aead,
                                        const uint8_t* key, size_t) {
  return AeadCtxInit(aead_ctx, aead, key, true);
}

int ngtcp2_crypto_aead_ctx_decrypt_init(ngtcp2_crypto_aead_ctx* aead_ctx, const ngtcp2_crypto_aead* aead,
                                        const uint8_t* key, size_t) {
  return AeadCtxInit(aead_ctx, aead, key, false);
}

void ngtcp2_crypto_aead_ctx_free(ngtcp2_crypto_aead_ctx* aead_ctx) {
  delete static_cast<eng::Aead*>(aead_ctx->native_handle);
  aead_ctx->native_handle = nullptr;
}

int ngtcp2_crypto_cipher_ctx_encrypt_init(ngtcp2_crypto_cipher_ctx* cipher_ctx, const ngtcp2_crypto_cipher* cipher,
                                          const uint8_t* key) {
  auto hp = std::make_unique<HpKey>();
  hp->kind = static_cast<HpCipher>(Value(cipher->native_handle));
  hp->ctx = EVP_CIPHER_CTX_new();
  if (!hp->ctx || EVP_EncryptInit_ex(hp->ctx, HpEvp(hp->kind), nullptr, key, nullptr) != 1) return -1;
  if (hp->kind != HpCipher::kChaCha20) EVP_CIPHER_CTX_set_padding(hp->ctx, 0);
  cipher_ctx->native_handle = hp.release();
  return 0;
}

void ngtcp2_crypto_cipher_ctx_free(ngtcp2_crypto_cipher_ctx* cipher_ctx) {
  delete static_cast<HpKey*>(cipher_ctx->native_handle);
  cipher_ctx->native_handle = nullptr;
}

int ngtcp2_crypto_hkdf_extract(uint8_t* dest, const ngtcp2_crypto_md* md, const uint8_t* secret, size_t secretlen,
                               const uint8_t* salt, size_t saltlen) {
  const eng::Bytes prk = eng::HkdfExtract(MdOf(md), View(salt, saltlen), View(secret, secretlen));
  if (prk.empty()) return -1;
  std::memcpy(dest, prk.data(), prk.size());
  return 0;
}

int ngtcp2_crypto_hkdf_expand(uint8_t* dest, size_t destlen, const ngtcp2_crypto_md* md, const uint8_t* secret,
                              size_t secretlen, const uint8_t* info, size_t infolen) {
  const eng::Bytes okm = eng::HkdfExpand(MdOf(md), View(secret, secretlen), View(info, infolen), destlen);
  if (okm.size() != destlen) return -1;
  std::memcpy(dest, okm.data(), destlen);
  return 0;
}

int ngtcp2_crypto_hkdf(uint8_t* dest, size_t destlen, const ngtcp2_crypto_md* md, const uint8_t* secret,
                       size_t secretlen, const uint8_t* salt, size_t saltlen, const uint8_t* info, size_t infolen) {
  const eng::Bytes prk = eng::HkdfExtract(MdOf(md), View(salt, saltlen), View(secret, secretlen));
  if (prk.empty()) return -1;
  return ngtcp2_crypto_hkdf_expand(dest, destlen, md, prk.data(), prk.size(), info, infolen);
}

int ngtcp2_crypto_encrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
                          const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                          const uint8_t* aad, size_t aadlen) {
  auto& cipher = *static_cast<eng::Aead*>(aead_ctx->native_handle);
  const bool ok = cipher.Seal(View(nonce, noncelen), View(aad, aadlen), View(plaintext, plaintextlen), dest, {},
                              {dest + plaintextlen, eng::kAeadTagSize});
  return ok ? 0 : -1;
}

int ngtcp2_crypto_decrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
                          const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                          const uint8_t* aad, size_t aadlen) {
  if (ciphertextlen < eng::kAeadTagSize) return -1;
  const size_t textlen = ciphertextlen - eng::kAeadTagSize;
  auto& cipher = *static_cast<eng::Aead*>(aead_ctx->native_handle);
  const bool ok = cipher.Open(View(nonce, noncelen), View(aad, aadlen), View(ciphertext, textlen), dest,
                              View(ciphertext + textlen, eng::kAeadTagSize));
  return ok ? 0 : -1;
}

int ngtcp2_crypto_hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                          const uint8_t* sample) {
  auto& hp = *static_cast<HpKey*>(hp_ctx->native_handle);
  // The whole block (or five bytes of key stream) is written; ngtcp2's buffer holds a sample's worth.
  uint8_t out[NGTCP2_HP_SAMPLELEN];
  int n = 0;
  if (hp.kind == HpCipher::kChaCha20) {
    static constexpr uint8_t kZeros[NGTCP2_HP_MASKLEN] = {};
    // The sample is ChaCha20's block counter (little-endian) and nonce, as the cipher's IV is laid out.
    if (EVP_EncryptInit_ex(hp.ctx, nullptr, nullptr, nullptr, sample) != 1 ||
        EVP_EncryptUpdate(hp.ctx, out, &n, kZeros, sizeof(kZeros)) != 1) {
      return -1;
    }
  } else if (EVP_EncryptUpdate(hp.ctx, out, &n, sample, NGTCP2_HP_SAMPLELEN) != 1 || n != NGTCP2_HP_SAMPLELEN) {
    return -1;
  }
  std::memcpy(dest, out, NGTCP2_HP_MASKLEN);
  return 0;
}

// The handshake's bytes and transport parameters go between the engine and ngtcp2 in engine_tls.cpp.
int ngtcp2_crypto_read_write_crypto_data(ngtcp2_conn*, ngtcp2_encryption_level, const uint8_t*, size_t) { return -1; }
int ngtcp2_crypto_set_remote_transport_params(ngtcp2_conn*, void*) { return -1; }
int ngtcp2_crypto_set_local_transport_params(void*, const uint8_t*, size_t) { return -1; }

int ngtcp2_crypto_get_path_challenge_data_cb(ngtcp2_conn*, uint8_t* data, void*) {
  eng::RandomBytes({data, NGTCP2_PATH_CHALLENGE_DATALEN});
  return 0;
}

int ngtcp2_crypto_random(uint8_t* data, size_t datalen) {
  eng::RandomBytes({data, datalen});
  return 0;
}

}  // extern "C"

}  // namespace engine_backend

}  // namespace ferrox::transport::quic
