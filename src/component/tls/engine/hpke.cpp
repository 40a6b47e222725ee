/*
 * Sets up HPKE base-mode encryption to an X25519 public key, with HKDF-SHA256 and one of three
 * AEADs. Sender and recipient each compute the same Diffie-Hellman result, bind it to both public
 * keys in ExtractAndExpand, and pass the shared secret to Setup::KeySchedule. That yields a
 * one-directional Context holding the AEAD, a base nonce, an exporter secret and a message
 * counter. The counter is not sent with the messages, so the recipient must open them in the order
 * they were sealed, and both sides must use the same suite and info.
 */
#include "component/tls/engine/hpke.hpp"

#include <openssl/evp.h>

#include <optional>
#include <string_view>

namespace ferrox::component::tls::engine::hpke {

namespace hpke_detail {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr size_t kX25519Size = 32;
constexpr uint8_t kModeBase = 0;

Bytes KemSuiteId() { return {'K', 'E', 'M', 0x00, 0x20}; }

// Both ids go in big-endian, so an id of 0x0102 becomes the bytes 0x01, 0x02. Peers that disagree
// on the suite derive unrelated keys.
Bytes HpkeSuiteId(const Suite& s) {
  return {'H', 'P', 'K', 'E', 0x00, 0x20, static_cast<uint8_t>(s.kdf >> 8), static_cast<uint8_t>(s.kdf),
          static_cast<uint8_t>(s.aead >> 8), static_cast<uint8_t>(s.aead)};
}

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// The version, suite id and label are prepended to the input, not the salt. The KEM and the key
// schedule pass different suite ids, which keeps their outputs apart.
Bytes LabeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes labeled(kVersionLabel.begin(), kVersionLabel.end());
  Append(labeled, suite_id);
  Append(labeled, View(label));
  Append(labeled, ikm);
  return HkdfExtract(HashId::kSha256, salt, labeled);
}

// The requested length is hashed in as two big-endian bytes (32 gives 0x00, 0x20), so a shorter
// output is not a prefix of a longer one. It must therefore fit in 16 bits.
Bytes LabeledExpand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, size_t length) {
  Bytes labeled{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  Append(labeled, View(kVersionLabel));
  Append(labeled, suite_id);
  Append(labeled, View(label));
  Append(labeled, info);
  return HkdfExpand(HashId::kSha256, prk, labeled, length);
}

struct AeadParams {
  AeadId id;
  size_t key_size;
};

// An id outside the three yields nullopt, which is how both Supported and KeySchedule reject a
// suite.
std::optional<AeadParams> AeadOf(uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm: return AeadParams{AeadId::kAes128Gcm, 16};
    case kAeadAes256Gcm: return AeadParams{AeadId::kAes256Gcm, 32};
    case kAeadChaCha20Poly1305: return AeadParams{AeadId::kChaCha20Poly1305, 32};
    default: return std::nullopt;
  }
}

const Error& BadKey() {
  static const Error e = Error::Sentinel("hpke: invalid X25519 key");
  return e;
}

Result<Bytes> PublicOf(ByteView private_key) {
  if (private_key.size() != kX25519Size) return BadKey();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()), EVP_PKEY_free);
  Bytes pub(kX25519Size);
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != kX25519Size) return BadKey();
  return pub;
}

Result<Bytes> Dh(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != kX25519Size || peer_public.size() != kX25519Size) return BadKey();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()), EVP_PKEY_free);
  if (!own || !peer) return BadKey();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  Bytes secret(kX25519Size);
  size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kX25519Size) {
    return BadKey();
  }
  // A small-order peer key gives the all-zero secret, which must not be used.
  if (EqualBytes(secret, Bytes(kX25519Size, 0))) return BadKey();
  return secret;
}

// The KEM's shared secret from the DH result and enc | pkR.
Bytes ExtractAndExpand(ByteView dh, ByteView enc, ByteView pk_r) {
  const Bytes suite_id = KemSuiteId();
  // The order is fixed, enc first and then the recipient's key; both sides must hash the same
  // bytes to reach the same secret.
  Bytes kem_context(enc.begin(), enc.end());
  Append(kem_context, pk_r);
  Bytes prk = LabeledExtract(suite_id, {}, "eae_prk", dh);
  return LabeledExpand(suite_id, prk, "shared_secret", kem_context, 32);
}

}  // namespace hpke_detail

using namespace hpke_detail;

bool Supported(const Suite& suite) { return suite.kdf == kKdfHkdfSha256 && AeadOf(suite.aead).has_value(); }

Result<KeyPair> GenerateKeyPair() {
  Bytes ikm(kX25519Size);
  RandomBytes(ikm);
  return DeriveKeyPair(ikm);
}

// Deterministic: the same ikm gives the same pair. X25519 clamps the scalar itself, so the
// expanded 32 bytes serve as a private key without further adjustment.
Result<KeyPair> DeriveKeyPair(ByteView ikm) {
  const Bytes suite_id = KemSuiteId();
  Bytes prk = LabeledExtract(suite_id, {}, "dkp_prk", ikm);
  KeyPair pair;
  pair.private_key = LabeledExpand(suite_id, prk, "sk", {}, kX25519Size);
  pair.public_key = TRY(PublicOf(pair.private_key));
  return pair;
}

// Builds contexts: the key schedule of the base mode.
struct Setup {
  static Result<Context> KeySchedule(const Suite& suite, ByteView shared_secret, ByteView info, bool seal) {
    auto params = AeadOf(suite.aead);
    if (!params || suite.kdf != kKdfHkdfSha256) return Error::New("hpke: unsupported cipher suite");
    const Bytes suite_id = HpkeSuiteId(suite);
    Bytes ks_context{kModeBase};
    // Base mode has no PSK, yet the hash of the empty id still takes its place. The context is 1 +
    // 32 + 32 = 65 bytes.
    Append(ks_context, LabeledExtract(suite_id, {}, "psk_id_hash", {}));
    Append(ks_context, LabeledExtract(suite_id, {}, "info_hash", info));
    // The shared secret enters as the salt; the input keying material is the PSK, empty in this
    // mode.
    Bytes secret = LabeledExtract(suite_id, shared_secret, "secret", {});
    Context c;
    Bytes key = LabeledExpand(suite_id, secret, "key", ks_context, params->key_size);
    c.aead_ = std::make_unique<Aead>(params->id, key, seal);
    if (!c.aead_->Valid()) return Error::New("hpke: cannot set up the AEAD");
    c.base_nonce_ = LabeledExpand(suite_id, secret, "base_nonce", ks_context, kAeadNonceSize);
    c.exporter_secret_ = LabeledExpand(suite_id, secret, "exp", ks_context, 32);
    c.seal_ = seal;
    c.suite_id_ = suite_id;
    return c;
  }
};

Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

Bytes Context::Nonce() const {
  Bytes nonce = base_nonce_;
  // XORs the counter, big-endian, into the last eight bytes. With seq_ = 258 (0x0102) the last
  // byte is XORed with 0x02 and the one before it with 0x01.
  for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return nonce;
}

Result<Bytes> Context::Seal(ByteView aad, ByteView plaintext) {
  if (!seal_) return Error::New("hpke: a recipient context cannot seal");
  // Stopping here keeps the counter from wrapping to zero, which would repeat a nonce under the
  // same key.
  if (seq_ == UINT64_MAX) return Error::New("hpke: message limit reached");
  Bytes out(plaintext.begin(), plaintext.end());
  out.resize(plaintext.size() + kAeadTagSize);
  std::span<uint8_t> text(out.data(), plaintext.size());
  if (!aead_->Seal(Nonce(), aad, text, std::span(out).last(kAeadTagSize))) return Error::New("hpke: seal failed");
  ++seq_;
  return out;
}

Result<Bytes> Context::Open(ByteView aad, ByteView ciphertext) {
  if (seal_) return Error::New("hpke: a sender context cannot open");
  // Must precede the subtraction below, which would otherwise step before the start of the input.
  // A message of exactly the tag size passes and opens to an empty plaintext.
  if (ciphertext.size() < kAeadTagSize) return Error::New("hpke: message too short");
  if (seq_ == UINT64_MAX) return Error::New("hpke: message limit reached");
  Bytes out(ciphertext.begin(), ciphertext.end() - kAeadTagSize);
  if (!aead_->Open(Nonce(), aad, out, ciphertext.last(kAeadTagSize))) return Error::New("hpke: message authentication failed");
  // Advances only on success, so a forged message does not put the recipient out of step and the
  // next genuine one still opens.
  ++seq_;
  return out;
}

// Leaves the counter alone, so it can be called at any point between messages with the same
// result.
Bytes Context::Export(ByteView exporter_context, size_t length) const {
  return LabeledExpand(suite_id_, exporter_secret_, "sec", exporter_context, length);
}

Result<Sender> SetupBaseS(const Suite& suite, ByteView pk_r, ByteView info, const KeyPair* ephemeral) {
  // Declared outside the branch because ephemeral may point to it until the return. A caller that
  // passes its own pair twice with the same suite, pk_r and info gets the same key and base nonce
  // again.
  KeyPair fresh;
  if (!ephemeral) {
    fresh = TRY(GenerateKeyPair());
    ephemeral = &fresh;
  }
  Bytes dh = TRY(Dh(ephemeral->private_key, pk_r));
  Bytes shared = ExtractAndExpand(dh, ephemeral->public_key, pk_r);
  auto context = TRY(Setup::KeySchedule(suite, shared, info, true));
  return Sender{ephemeral->public_key, std::move(context)};
}

Result<Context> SetupBaseR(const Suite& suite, ByteView enc, ByteView sk_r, ByteView info) {
  Bytes dh = TRY(Dh(sk_r, enc));
  // The recipient's public key is recomputed from sk_r because the sender hashed it into the
  // shared secret.
  Bytes pk_r = TRY(PublicOf(sk_r));
  Bytes shared = ExtractAndExpand(dh, enc, pk_r);
  return Setup::KeySchedule(suite, shared, info, false);
}

}  // namespace ferrox::component::tls::engine::hpke
