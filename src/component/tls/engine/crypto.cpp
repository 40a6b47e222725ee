/*
 * Wraps OpenSSL, libgcrypt and an in-house AES-GCM into hashing, HKDF, record encryption, key
 * agreement and signatures. Aead chooses one of three backends in its constructor, and Seal and
 * Open branch on the handle that was set. KeyShare keeps a private key between Generate, whose
 * public part goes to the peer, and Agree, which turns the peer's answer into the secret; Respond
 * does the answering side in one call. Signing and verifying look a scheme up in shared tables,
 * check that the key fits it and then set up the digest context in one common function.
 */
#include "component/tls/engine/crypto.hpp"

#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/frame/aead.hpp"
#include "common/frame/gcm_vaes.hpp"
#include "component/tls/engine/mlkem768.hpp"

namespace ferrox::component::tls::engine {

namespace crypto_detail {

// Anything but kSha384 means SHA-256. HashSize makes the same choice, and the two must agree,
// because it sizes the buffers these digests are written into.
const EVP_MD* MdOf(HashId id) { return id == HashId::kSha384 ? EVP_sha384() : EVP_sha256(); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The digest and padding a signature scheme asks for; null digest for Ed25519.
struct SchemeInfo {
  uint16_t scheme;
  const char* key_type;  // the key type's name in libcrypto
  const char* curve;  // EC only
  const EVP_MD* (*md)();
  bool pkcs1 = false;  // RSA with PKCS#1 v1.5 padding (TLS 1.2 only), else PSS
};

// The order is a preference: PickScheme takes the first row that fits the key and was offered, and
// Tls13SignatureSchemes lists the rows in this order. Moving a row can change which scheme is
// chosen.
const SchemeInfo kSchemes[] = {
    {kSigEd25519, "ED25519", nullptr, nullptr},
    {kSigEcdsaP256Sha256, "EC", "prime256v1", EVP_sha256},
    {kSigEcdsaP384Sha384, "EC", "secp384r1", EVP_sha384},
    {kSigEcdsaP521Sha512, "EC", "secp521r1", EVP_sha512},
    {kSigRsaPssRsaeSha256, "RSA", nullptr, EVP_sha256},
    {kSigRsaPssRsaeSha384, "RSA", nullptr, EVP_sha384},
    {kSigRsaPssRsaeSha512, "RSA", nullptr, EVP_sha512},
    {kSigRsaPssPssSha256, "RSA-PSS", nullptr, EVP_sha256},
    {kSigRsaPssPssSha384, "RSA-PSS", nullptr, EVP_sha384},
    {kSigRsaPssPssSha512, "RSA-PSS", nullptr, EVP_sha512},
};

// TLS 1.2 adds these to the ones above (the legacy SHA-1 one only for what servers still sign).
const SchemeInfo kPkcs1Schemes[] = {
    {0x0401, "RSA", nullptr, EVP_sha256, true},
    {0x0501, "RSA", nullptr, EVP_sha384, true},
    {0x0601, "RSA", nullptr, EVP_sha512, true},
    {0x0201, "RSA", nullptr, EVP_sha1, true},
};

// The PKCS#1 rows are reachable only with `tls12` set: 0x0401 then finds its RSA row, and gives
// null otherwise. Callers take null to mean that the scheme cannot be used.
const SchemeInfo* SchemeFor(uint16_t scheme, bool tls12 = false) {
  for (const auto& s : kSchemes) {
    if (s.scheme == scheme) return &s;
  }
  if (tls12) {
    for (const auto& s : kPkcs1Schemes) {
      if (s.scheme == scheme) return &s;
    }
  }
  return nullptr;
}

// TLS 1.2 names only the hash of an ECDSA scheme: the key's curve is free.
bool KeyFits(const SchemeInfo& s, EVP_PKEY* key, bool tls12 = false) {
  if (!EVP_PKEY_is_a(key, s.key_type)) return false;
  // A P-384 key under kSigEcdsaP256Sha256 passes here for TLS 1.2, but for TLS 1.3 it goes on to
  // the curve comparison and fails.
  if (std::string_view(s.key_type) != "EC" || tls12) return true;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group) == s.curve;
}

// A digest context set up for `s` over `key`, signing or verifying.
MdCtxPtr SignatureContext(const SchemeInfo& s, EVP_PKEY* key, bool sign) {
  MdCtxPtr md(EVP_MD_CTX_new());
  // Belongs to the digest context and is released with it, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* digest = s.md ? s.md() : nullptr;
  int ok = sign ? EVP_DigestSignInit(md.get(), &pctx, digest, nullptr, key)
                : EVP_DigestVerifyInit(md.get(), &pctx, digest, nullptr, key);
  if (ok != 1) return nullptr;
  // OpenSSL uses PKCS#1 v1.5 padding for plain RSA keys unless told otherwise, so PSS is set
  // explicitly. The prefix matches both "RSA" and "RSA-PSS". The salt is as long as the digest, 32
  // bytes for SHA-256.
  if (std::string_view(s.key_type).starts_with("RSA") && !s.pkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return nullptr;
    }
  }
  return md;
}

}  // namespace crypto_detail

using namespace crypto_detail;

size_t HashSize(HashId id) { return id == HashId::kSha384 ? 48 : 32; }

Bytes Digest(HashId id, ByteView data) {
  Bytes out(HashSize(id));
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, MdOf(id), nullptr);
  return out;
}

Bytes Hmac(HashId id, ByteView key, ByteView data) {
  Bytes out(HashSize(id));
  unsigned len = 0;
  HMAC(MdOf(id), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes HkdfExtract(HashId id, ByteView salt, ByteView ikm) {
  // HKDF-Extract is HMAC with the salt as key; an absent salt is a string of zeros.
  Bytes zeros(HashSize(id), 0);
  return Hmac(id, salt.empty() ? ByteView(zeros) : salt, ikm);
}

Bytes HkdfExpand(HashId id, ByteView prk, ByteView info, size_t length) {
  // T(i) = HMAC(prk, T(i-1) | info | i).
  Bytes out;
  Bytes block;
  // `block` starts empty, which serves as T(0). For 48 bytes with SHA-256 two rounds make 64, and
  // the resize drops the last 16. The counter is one byte, so `length` must not exceed 255 hash
  // sizes, the limit of HKDF.
  for (uint8_t i = 1; out.size() < length; ++i) {
    Bytes input = block;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(i);
    block = Hmac(id, prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Bytes HkdfExpandLabel(HashId id, ByteView secret, std::string_view label, ByteView context, size_t length) {
  // The HkdfLabel structure of TLS 1.3: two bytes of output length, then label and context, each
  // behind a one-byte length. The label "key" with no context and 16 bytes of output gives 00 10,
  // 09, "tls13 key", 00. The prefixed label and the context must each fit in 255 bytes.
  Bytes info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  constexpr std::string_view kPrefix = "tls13 ";
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(id, secret, info, length);
}

// CRYPTO_memcmp reads the same number of bytes from both, so the sizes are compared first. Its
// running time does not depend on where the contents differ, which matters when comparing MACs.
bool EqualBytes(ByteView a, ByteView b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

void RandomBytes(std::span<uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }

namespace crypto_detail {
// Sets or gets the AEAD tag through the provider's parameters: the control call does the same
// after translating itself into them, which costs as much per record as sealing a few hundred
// bytes.
bool TagParam(EVP_CIPHER_CTX* ctx, uint8_t* tag, size_t size, bool set) {
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, size), OSSL_PARAM_END};
  return (set ? EVP_CIPHER_CTX_set_params(ctx, params) : EVP_CIPHER_CTX_get_params(ctx, params)) == 1;
}
}  // namespace crypto_detail

Aead::Aead(AeadId id, ByteView key, bool seal) {
  // GcmVaes receives the key without the id, so the key's size must already match the id here.
  if (id != AeadId::kChaCha20Poly1305 && common::frame::GcmVaes::Usable() &&
      key.size() == (id == AeadId::kAes128Gcm ? 16u : 32u)) {
    // Our own over the wide AES and carry-less multiply instructions: about twice libgcrypt's
    // rate on full records.
    vaes_ = std::make_unique<common::frame::GcmVaes>(std::as_bytes(key));
    return;
  }
  if (id != AeadId::kChaCha20Poly1305) {
    // Elsewhere AES-GCM through libgcrypt: on this family of processors its GCM runs 10-15 %
    // faster than OpenSSL's on full records. Setting the nonce resets the mode's state.
    common::frame::InitGcrypt();
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, id == AeadId::kAes128Gcm ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM,
                         0) != 0) {
      return;
    }
    if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
      gcry_cipher_close(h);
      return;
    }
    // Stored only after the key is set, so Seal and Open do not meet a handle without a key.
    gcm_ = h;
    return;
  }
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return;
  // The nonce length is set before the key is loaded. The direction is fixed here, and Seal and
  // Open pass -1 to keep it, so on this path one object serves only one of the two.
  if (EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(ctx_);
  if (gcm_) gcry_cipher_close(gcm_);
}

// Encrypts `text` into `out` and then `tail` in place, as one continuous message under one tag, so
// bytes can be added to a record without first copying the text. A nonce must not be repeated
// under the same key, as both GCM and ChaCha20-Poly1305 depend on that.
bool Aead::Seal(ByteView nonce, ByteView aad, ByteView text, uint8_t* out, std::span<uint8_t> tail, std::span<uint8_t> tag) {
  if (vaes_) {
    if (nonce.size() != kAeadNonceSize || tag.size() != kAeadTagSize) return false;
    vaes_->Seal(nonce.data(), std::as_bytes(aad), {text.data(), out, text.size()},
                {tail.data(), tail.data(), tail.size()}, tag.data());
    return true;
  }
  if (gcm_) {
    if (gcry_cipher_setiv(gcm_, nonce.data(), nonce.size()) != 0) return false;
    if (!aad.empty() && gcry_cipher_authenticate(gcm_, aad.data(), aad.size()) != 0) return false;
    // libgcrypt expects a null input of size 0 for work in place, hence the comparison of the
    // pointers.
    if (!text.empty() && gcry_cipher_encrypt(gcm_, out, text.size(), text.data() == out ? nullptr : text.data(),
                                             text.data() == out ? 0 : text.size()) != 0) {
      return false;
    }
    if (!tail.empty() && gcry_cipher_encrypt(gcm_, tail.data(), tail.size(), nullptr, 0) != 0) return false;
    return gcry_cipher_gettag(gcm_, tag.data(), tag.size()) == 0;
  }
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) return false;
  // A null output marks the input as associated data, which is authenticated but not encrypted. It
  // has to come before the text.
  if (EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (!text.empty() && EVP_CipherUpdate(ctx_, out, &len, text.data(), static_cast<int>(text.size())) != 1) return false;
  if (!tail.empty() && EVP_CipherUpdate(ctx_, tail.data(), &len, tail.data(), static_cast<int>(tail.size())) != 1) return false;
  // Finishing yields no more ciphertext with this cipher, so the buffer is only a place to point
  // at. The call must still come before the tag is read.
  uint8_t none[16];
  if (EVP_CipherFinal_ex(ctx_, none, &len) != 1) return false;
  return TagParam(ctx_, tag.data(), tag.size(), false);
}

bool Aead::Open(ByteView nonce, ByteView aad, ByteView text, uint8_t* out, ByteView tag) {
  // The whole text goes to `out`; nothing is written in place.
  return Open(nonce, aad, std::span(const_cast<uint8_t*>(text.data()), text.size()), out, text.size(), tag);
}

// The first `room` bytes of plaintext go to `out` and the rest is decrypted where it lies: of 1500
// bytes with room for 1000, the last 500 stay in `text`. On the libgcrypt and OpenSSL paths
// plaintext is written before the tag is checked, so after a false return neither place may be
// used.
bool Aead::Open(ByteView nonce, ByteView aad, std::span<uint8_t> text, uint8_t* out, size_t room, ByteView tag) {
  if (tag.size() != kAeadTagSize) return false;
  const size_t head = std::min(room, text.size());
  if (vaes_) {
    if (nonce.size() != kAeadNonceSize) return false;
    return vaes_->Open(nonce.data(), std::as_bytes(aad), {text.data(), out, head},
                       {text.data() + head, text.data() + head, text.size() - head}, tag.data());
  }
  if (gcm_) {
    if (gcry_cipher_setiv(gcm_, nonce.data(), nonce.size()) != 0) return false;
    if (!aad.empty() && gcry_cipher_authenticate(gcm_, aad.data(), aad.size()) != 0) return false;
    if (head > 0 && gcry_cipher_decrypt(gcm_, out, head, text.data() == out ? nullptr : text.data(),
                                        text.data() == out ? 0 : head) != 0) {
      return false;
    }
    if (head < text.size() && gcry_cipher_decrypt(gcm_, text.data() + head, text.size() - head, nullptr, 0) != 0) {
      return false;
    }
    return gcry_cipher_checktag(gcm_, tag.data(), tag.size()) == 0;
  }
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) return false;
  if (EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (head > 0 && EVP_CipherUpdate(ctx_, out, &len, text.data(), static_cast<int>(head)) != 1) return false;
  if (head < text.size() &&
      EVP_CipherUpdate(ctx_, text.data() + head, &len, text.data() + head, static_cast<int>(text.size() - head)) != 1) {
    return false;
  }
  // The expected tag must be set before the final call, which compares it and fails on a mismatch.
  if (!TagParam(ctx_, const_cast<uint8_t*>(tag.data()), tag.size(), true)) return false;
  uint8_t none[16];
  return EVP_CipherFinal_ex(ctx_, none, &len) == 1;
}

bool GroupSupported(uint16_t group) {
  return group == kGroupX25519 || group == kGroupSecp256r1 || group == kGroupSecp384r1 ||
         group == kGroupX25519MlKem768 || group == kGroupX25519Kyber768;
}

namespace crypto_detail {
// The hybrid groups: which KEM, and whether its part comes first in shares and secret.
struct Hybrid {
  mlkem768::Variant kem;
  bool kem_first;
};
// An empty result means a plain group, and the KeyShare methods choose their path by it. The two
// hybrids differ in order as well as in KEM, so Join and Split need both facts.
std::optional<Hybrid> HybridOf(uint16_t group) {
  if (group == kGroupX25519MlKem768) return Hybrid{mlkem768::Variant::kMlKem, true};
  if (group == kGroupX25519Kyber768) return Hybrid{mlkem768::Variant::kKyberRound3, false};
  return std::nullopt;
}
// `kem` and `x` joined in the group's order.
Bytes Join(const Hybrid& h, ByteView kem, ByteView x) {
  Bytes out(h.kem_first ? kem.begin() : x.begin(), h.kem_first ? kem.end() : x.end());
  const ByteView second = h.kem_first ? x : kem;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}
// The KEM and X25519 parts of a hybrid share whose KEM part is `kem_size` bytes.
std::pair<ByteView, ByteView> Split(const Hybrid& h, ByteView share, size_t kem_size) {
  // `first` and `last` require a share that is long enough, so the callers check for exactly
  // kem_size + 32 bytes beforehand. The pair is always KEM part, then X25519 part, whatever the
  // order on the wire.
  return h.kem_first ? std::pair{share.first(kem_size), share.last(32)} : std::pair{share.last(kem_size), share.first(32)};
}

const char* CurveName(uint16_t group) {
  return group == kGroupSecp256r1 ? "P-256" : group == kGroupSecp384r1 ? "P-384" : nullptr;
}
}  // namespace crypto_detail

Result<KeyShare> KeyShare::Generate(uint16_t group) {
  if (auto hybrid = HybridOf(group)) {
    // The X25519 half is an ordinary share that is then given the hybrid's group. Its key_ remains
    // an X25519 key, which AgreeX25519 relies on.
    auto x = TRY(Generate(kGroupX25519));
    auto kem = mlkem768::GenerateKey(hybrid->kem);
    x.group_ = group;
    x.public_ = Join(*hybrid, kem.encapsulation_key, x.public_);
    x.kem_decapsulation_key_ = std::make_shared<const Bytes>(std::move(kem.decapsulation_key));
    return x;
  }
  EVP_PKEY* key = nullptr;
  if (group == kGroupX25519) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (const char* curve = CurveName(group)) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  }
  if (!key) return Error::Format("tls: cannot make a key share for group {}", group);
  KeyShare share;
  share.group_ = group;
  // Ownership passes to `share` at once, so the error return below releases the key as well.
  share.key_.reset(key, PkeyFree{});
  unsigned char* pub = nullptr;
  // OpenSSL allocates the encoding, which is copied and then freed: 32 bytes for X25519, or an
  // uncompressed point of 65 bytes for P-256 and 97 for P-384.
  size_t len = EVP_PKEY_get1_encoded_public_key(key, &pub);
  if (len == 0) return Error::New("tls: cannot encode a key share");
  share.public_.assign(pub, pub + len);
  OPENSSL_free(pub);
  return share;
}

Result<KeyShare::Answer> KeyShare::Respond(uint16_t group, ByteView peer) {
  const auto hybrid = HybridOf(group);
  if (!hybrid) {
    auto own = TRY(Generate(group));
    auto secret = TRY(own.Agree(peer));
    return Answer{own.Public(), std::move(secret)};
  }
  // The peer's share is a KEM public key joined with an X25519 one, 1184 + 32 = 1216 bytes for
  // ML-KEM-768. Split depends on this check.
  if (peer.size() != mlkem768::kEncapsulationKeySize + 32) return Error::New("tls: invalid key share from the peer");
  auto [peer_kem, peer_x] = Split(*hybrid, peer, mlkem768::kEncapsulationKeySize);
  mlkem768::Encapsulation kem;
  // The answering side needs no KEM key pair: encapsulating to the peer's key gives both the
  // secret and the ciphertext that is sent back. Only the X25519 half needs a fresh key.
  if (!mlkem768::Encapsulate(peer_kem, kem, hybrid->kem)) return Error::New("tls: invalid key share from the peer");
  auto own = TRY(Generate(kGroupX25519));
  auto x = TRY(own.Agree(peer_x));
  return Answer{Join(*hybrid, kem.ciphertext, own.Public()), Join(*hybrid, kem.shared_secret, x)};
}

Result<Bytes> KeyShare::AgreeX25519(ByteView peer) const {
  // The copy is relabelled as plain X25519, so Agree takes its non-hybrid path instead of calling
  // back here. public_ still holds the joined share, but that path does not read it.
  KeyShare x = *this;
  x.group_ = kGroupX25519;
  x.kem_decapsulation_key_.reset();
  return x.Agree(peer);
}

Result<Bytes> KeyShare::Agree(ByteView peer) const {
  static const Error kBadShare = Error::Sentinel("tls: invalid key share from the peer");
  if (const auto hybrid = HybridOf(group_)) {
    // The KEM half of an answer is a ciphertext, not a public key, so the size differs from the
    // one in Respond: 1088 + 32 = 1120 bytes.
    if (!kem_decapsulation_key_ || peer.size() != mlkem768::kCiphertextSize + 32) return kBadShare;
    auto [peer_kem, peer_x] = Split(*hybrid, peer, mlkem768::kCiphertextSize);
    std::array<uint8_t, mlkem768::kSharedSecretSize> kem_secret;
    if (!mlkem768::Decapsulate(*kem_decapsulation_key_, peer_kem, kem_secret, hybrid->kem)) return kBadShare;
    auto x = TRY(AgreeX25519(peer_x));
    return Join(*hybrid, kem_secret, x);
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> peer_key;
  if (group_ == kGroupX25519) {
    if (peer.size() != 32) return kBadShare;
    peer_key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  } else {
    // Only uncompressed points are allowed in TLS 1.3.
    if (peer.empty() || peer[0] != 4 || peer.size() != public_.size()) return kBadShare;
    // Our own share is an uncompressed point on the same curve, so the peer's must have the same
    // size. The blank key gets the curve's parameters first, because the encoded point does not
    // name its curve.
    peer_key.reset(EVP_PKEY_new());
    if (peer_key && (EVP_PKEY_copy_parameters(peer_key.get(), key_.get()) != 1 ||
                     EVP_PKEY_set1_encoded_public_key(peer_key.get(), peer.data(), peer.size()) != 1)) {
      peer_key.reset();
    }
  }
  if (!peer_key) return kBadShare;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return kBadShare;
  }
  // The derive call above only reported the size needed. The next one writes the secret and sets
  // the actual length, to which the buffer is then cut.
  Bytes secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1) return kBadShare;
  secret.resize(len);
  // An all-zero X25519 result means the peer sent a small-order point.
  if (std::all_of(secret.begin(), secret.end(), [](uint8_t b) { return b == 0; })) return kBadShare;
  return secret;
}

const std::vector<uint16_t>& Tls13SignatureSchemes() {
  // Built once from kSchemes on the first call, so the returned reference stays valid for later
  // callers.
  static const std::vector<uint16_t> schemes = [] {
    std::vector<uint16_t> v;
    for (const auto& s : kSchemes) v.push_back(s.scheme);
    return v;
  }();
  return schemes;
}

namespace crypto_detail {
Error Verify(const SchemeInfo* s, bool tls12, EVP_PKEY* key, ByteView message, ByteView signature, uint16_t scheme) {
  // An unknown scheme, a missing key and a key of the wrong kind all give this error. The empty
  // Error at the end means that the signature is valid.
  if (!s || !key || !KeyFits(*s, key, tls12)) {
    return Error::Format("tls: signature scheme {:#06x} does not fit the certificate", scheme);
  }
  MdCtxPtr md = SignatureContext(*s, key, false);
  if (!md || EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    return Error::New("tls: invalid signature by the peer's certificate");
  }
  return {};
}

Result<Bytes> SignWith(const SchemeInfo* s, bool tls12, EVP_PKEY* key, ByteView message) {
  if (!s || !KeyFits(*s, key, tls12)) return Error::New("tls: the certificate key cannot sign with the chosen scheme");
  MdCtxPtr md = SignatureContext(*s, key, true);
  size_t len = 0;
  if (!md || EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return Error::New("tls: signing failed");
  }
  // The first call gives an upper bound. ECDSA signatures are DER-encoded and vary in length, so
  // the second call updates `len` and the buffer is cut to it.
  Bytes sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1) return Error::New("tls: signing failed");
  sig.resize(len);
  return sig;
}
}  // namespace crypto_detail

Error VerifySignature(uint16_t scheme, EVP_PKEY* key, ByteView message, ByteView signature) {
  return Verify(SchemeFor(scheme), false, key, message, signature, scheme);
}

Result<Bytes> Sign(uint16_t scheme, EVP_PKEY* key, ByteView message) {
  return SignWith(SchemeFor(scheme), false, key, message);
}

uint16_t PickScheme(EVP_PKEY* key, std::span<const uint16_t> offered) {
  for (uint16_t scheme : Tls13SignatureSchemes()) {
    const SchemeInfo* s = SchemeFor(scheme);
    // Our table order decides and the peer's list only filters. `s` cannot be null, since the
    // scheme comes from the table that SchemeFor searches. A result of 0 means nothing matched.
    if (KeyFits(*s, key) && std::find(offered.begin(), offered.end(), scheme) != offered.end()) return scheme;
  }
  return 0;
}

Error VerifyTls12Signature(uint16_t scheme, EVP_PKEY* key, ByteView message, ByteView signature) {
  // The flag is needed twice: SchemeFor opens the PKCS#1 rows with it, and Verify passes it on to
  // KeyFits to accept any curve.
  return Verify(SchemeFor(scheme, true), true, key, message, signature, scheme);
}

Result<Bytes> SignTls12(uint16_t scheme, EVP_PKEY* key, ByteView message) {
  return SignWith(SchemeFor(scheme, true), true, key, message);
}

uint16_t PickTls12Scheme(EVP_PKEY* key, std::span<const uint16_t> offered) {
  // The server's order decides in TLS 1.2; the ones we cannot make are skipped.
  for (uint16_t scheme : offered) {
    const SchemeInfo* s = SchemeFor(scheme, true);
    // `offered` comes from the peer and may name schemes that are in neither table, so null is
    // tested here, unlike in PickScheme.
    if (s && KeyFits(*s, key, true)) return scheme;
  }
  return 0;
}

}  // namespace ferrox::component::tls::engine
