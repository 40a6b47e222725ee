/*
 * Implements an OpenSSL provider with two ciphers, AES-128-GCM and AES-256-GCM, on top of GcmVaes.
 * GcmPropertyQuery loads it once; OpenSSL then finds the ciphers through QueryOperation and drives
 * a GcmCtx through the dispatch table. Init sets key and nonce, parameters bring the tag to check,
 * Update gathers additional data and then takes the text in a single call, and Final reports the
 * outcome. A TLS 1.2 record parameter moves the context to the default provider's GCM, and later
 * calls are forwarded there. The callbacks return 1 for success and 0 for failure.
 */
#include "component/tls/openssl_gcm.hpp"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>

#include "common/frame/gcm_vaes.hpp"

namespace ferrox::component::tls {
namespace {

using common::frame::GcmVaes;

constexpr char kProviderName[] = "ferrox-gcm";
// The leading ? makes this a preference: a fetch of something this provider lacks, such as a
// digest, still succeeds elsewhere.
constexpr char kQuery[] = "?provider=ferrox-gcm";
constexpr size_t kAadMax = 32;  // a TLS 1.3 record's additional data is its 5-byte header

// One direction's key and the message under way. OpenSSL's TLS 1.3 record layer sets the nonce,
// (to open) the tag, then passes the additional data and the whole record in one call each: the
// record is sealed or opened whole at that call, the tag read or checked at the end.
struct GcmCtx {
  explicit GcmCtx(size_t key_size) : key_size(key_size) {}
  ~GcmCtx() { EVP_CIPHER_CTX_free(tls12); }

  size_t key_size;
  bool seal = true;
  // Kept beside `gcm` because DupCtx and ToTls12 key a second cipher from it; a 16-byte key uses
  // the first half.
  uint8_t key[32] = {};
  std::unique_ptr<GcmVaes> gcm;
  uint8_t nonce[GcmVaes::kNonceSize] = {};
  // Cleared once a message has run, so no second one goes out under the same nonce.
  bool nonce_set = false;
  uint8_t aad[kAadMax] = {};
  size_t aad_size = 0;
  // Written by Seal when sealing, given by the caller when opening.
  uint8_t tag[GcmVaes::kTagSize] = {};
  bool tag_set = false;  // opening: the tag to check was given
  bool text_done = false;  // the message's text went through
  bool opened = false;  // opening: the tag matched
  // TLS 1.2's record mode, from the default provider's GCM under the same key.
  EVP_CIPHER_CTX* tls12 = nullptr;
};

// The default provider's GCM for `key_size`, fetched once.
EVP_CIPHER* DefaultGcm(size_t key_size) {
  // Asking for the default provider by name keeps this fetch from returning our own cipher, which
  // would forward to itself. The statics are set once, even with several threads, and kept for the
  // life of the process.
  static EVP_CIPHER* const gcm128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", "provider=default");
  static EVP_CIPHER* const gcm256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", "provider=default");
  return key_size == 16 ? gcm128 : gcm256;
}

// OpenSSL passes no key size here, so each cipher has an instance of its own that knows it.
template <size_t kKeySize>
void* NewCtx(void*) {
  return new GcmCtx(kKeySize);
}
void FreeCtx(void* vctx) { delete static_cast<GcmCtx*>(vctx); }
// Copies a context in the middle of a message, flags included, so that both can go on
// independently. The GcmVaes object is built again from the copied key.
void* DupCtx(void* vctx) {
  const auto& from = *static_cast<GcmCtx*>(vctx);
  auto to = std::make_unique<GcmCtx>(from.key_size);
  to->seal = from.seal;
  std::memcpy(to->key, from.key, sizeof to->key);
  if (from.gcm) to->gcm = std::make_unique<GcmVaes>(std::as_bytes(std::span(to->key, to->key_size)));
  std::memcpy(to->nonce, from.nonce, sizeof to->nonce);
  to->nonce_set = from.nonce_set;
  std::memcpy(to->aad, from.aad, sizeof to->aad);
  to->aad_size = from.aad_size;
  std::memcpy(to->tag, from.tag, sizeof to->tag);
  to->tag_set = from.tag_set;
  to->text_done = from.text_done;
  to->opened = from.opened;
  if (from.tls12) {
    to->tls12 = EVP_CIPHER_CTX_new();
    // On failure the unique_ptr frees the half-made copy, along with its OpenSSL context.
    if (!to->tls12 || EVP_CIPHER_CTX_copy(to->tls12, from.tls12) != 1) return nullptr;
  }
  return to.release();
}

// Hands the context to the default provider's GCM, keyed alike, for TLS 1.2's record mode.
bool ToTls12(GcmCtx& c) {
  if (c.tls12) return true;
  // Without a key there is nothing to give the other cipher, so the parameter that asked for the
  // switch fails.
  if (!c.gcm) return false;
  c.tls12 = EVP_CIPHER_CTX_new();
  // No nonce is passed: in record mode its fixed part arrives as a parameter after the switch.
  return c.tls12 && EVP_CipherInit_ex2(c.tls12, DefaultGcm(c.key_size), c.key, nullptr, c.seal ? 1 : 0, nullptr) == 1;
}

int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
  auto& c = *static_cast<GcmCtx*>(vctx);
  if (params == nullptr) return 1;
  // Any of these three parameters marks TLS 1.2's record mode. The switch comes first and the same
  // array is then forwarded, so the parameter that caused it also reaches the new context.
  if (!c.tls12 && (OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED) ||
                   OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD) ||
                   OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV))) {
    if (!ToTls12(c)) return 0;
  }
  if (c.tls12) return EVP_CIPHER_CTX_set_params(c.tls12, params);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TAG)) {
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size != GcmVaes::kTagSize) return 0;
    // A null pointer gives only the tag's length, which was just checked; there is nothing to
    // store.
    if (p->data != nullptr) {
      // When sealing, the tag is a result and can't be supplied.
      if (c.seal) return 0;
      std::memcpy(c.tag, p->data, GcmVaes::kTagSize);
      c.tag_set = true;
    }
  }
  // The nonce and key lengths are fixed, so setting one is accepted only when it names the size
  // already in use.
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_IVLEN)) {
    size_t n = 0;
    if (!OSSL_PARAM_get_size_t(p, &n) || n != GcmVaes::kNonceSize) return 0;
  }
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN)) {
    size_t n = 0;
    if (!OSSL_PARAM_get_size_t(p, &n) || n != c.key_size) return 0;
  }
  return 1;
}

// Fills in only what the caller asked for: locating a parameter that is not in the array gives
// null, and its step is skipped.
int GetCtxParams(void* vctx, OSSL_PARAM params[]) {
  auto& c = *static_cast<GcmCtx*>(vctx);
  if (c.tls12) return EVP_CIPHER_CTX_get_params(c.tls12, params);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) && !OSSL_PARAM_set_size_t(p, c.key_size)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) && !OSSL_PARAM_set_size_t(p, GcmVaes::kNonceSize)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_IVLEN)) &&
      !OSSL_PARAM_set_size_t(p, GcmVaes::kNonceSize)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAGLEN)) && !OSSL_PARAM_set_size_t(p, GcmVaes::kTagSize)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAG))) {
    // The tag of a sealed message, once it is through.
    if (!c.seal || !c.text_done || p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size == 0 ||
        p->data_size > GcmVaes::kTagSize) {
      return 0;
    }
    // A caller may ask for a shorter tag and gets its leading bytes; return_size tells how many
    // were written.
    std::memcpy(p->data, c.tag, p->data_size);
    p->return_size = p->data_size;
  }
  return 1;
}

// Starts a message. Key and nonce are each optional, and a null one leaves the stored value, so a
// connection can set its key once and then give a nonce per record.
int Init(GcmCtx& c, bool seal, const unsigned char* key, size_t key_size, const unsigned char* iv, size_t iv_size,
         const OSSL_PARAM params[]) {
  c.seal = seal;
  // A context that has moved to the default provider stays there, also when it gets a new key.
  if (c.tls12) return EVP_CipherInit_ex2(c.tls12, nullptr, key, iv, seal ? 1 : 0, params);
  if (key != nullptr) {
    if (key_size != c.key_size) return 0;
    std::memcpy(c.key, key, key_size);
    c.gcm = std::make_unique<GcmVaes>(std::as_bytes(std::span(key, key_size)));
  }
  if (iv != nullptr) {
    if (iv_size != GcmVaes::kNonceSize) return 0;
    std::memcpy(c.nonce, iv, iv_size);
    c.nonce_set = true;
  }
  // The last message's data and flags must go before the parameters are applied; the other way
  // round, a tag passed in `params` would be wiped.
  c.aad_size = 0;
  c.tag_set = c.text_done = c.opened = false;
  return SetCtxParams(&c, params);
}

int SealInit(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
             const OSSL_PARAM params[]) {
  return Init(*static_cast<GcmCtx*>(vctx), true, key, keylen, iv, ivlen, params);
}
int OpenInit(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen,
             const OSSL_PARAM params[]) {
  return Init(*static_cast<GcmCtx*>(vctx), false, key, keylen, iv, ivlen, params);
}

// The whole text of the message (`size` may be 0: additional data alone).
bool RunText(GcmCtx& c, unsigned char* out, const unsigned char* in, size_t size) {
  // A second text in one message is refused, as is one without a key or a fresh nonce.
  if (!c.gcm || !c.nonce_set || c.text_done) return false;
  // The text is checked in the same call that opens it, so the tag has to be here already.
  if (!c.seal && !c.tag_set) return false;
  const auto aad = std::as_bytes(std::span(c.aad, c.aad_size));
  if (c.seal) {
    c.gcm->Seal(c.nonce, aad, {in, out, size}, c.tag);
  } else {
    // A wrong tag is only remembered here and Update still succeeds; Final reports it, so the
    // output counts only after Final returns 1.
    c.opened = c.gcm->Open(c.nonce, aad, {in, out, size}, c.tag);
  }
  c.text_done = true;
  // A nonce seals one message only: the next must be set anew.
  c.nonce_set = false;
  return true;
}

// A null `out` marks additional data, as is usual for OpenSSL's AEAD ciphers; anything else is the
// message's whole text.
int Update(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in, size_t inl) {
  auto& c = *static_cast<GcmCtx*>(vctx);
  if (c.tls12) {
    int n = 0;
    if (EVP_CipherUpdate(c.tls12, out, &n, in, static_cast<int>(inl)) != 1) return 0;
    *outl = static_cast<size_t>(n);
    return 1;
  }
  if (out == nullptr) {  // additional data, before the text
    // With a 5-byte header already stored, 32 - 5 = 27 more bytes fit. The subtraction can't wrap,
    // because aad_size never passes kAadMax.
    if (c.text_done || inl > kAadMax - c.aad_size) return 0;
    // memcpy must not get a null source, even for zero bytes.
    if (inl > 0) std::memcpy(c.aad + c.aad_size, in, inl);
    c.aad_size += inl;
    *outl = inl;
    return 1;
  }
  // GCM output is as long as its input, so `inl` bytes of room are enough; the tag travels apart,
  // as a parameter.
  if (outsize < inl || !RunText(c, out, in, inl)) return 0;
  *outl = inl;
  return 1;
}

int Final(void* vctx, unsigned char* out, size_t* outl, size_t outsize) {
  auto& c = *static_cast<GcmCtx*>(vctx);
  if (c.tls12) {
    int n = 0;
    if (EVP_CipherFinal_ex(c.tls12, out, &n) != 1) return 0;
    *outl = static_cast<size_t>(n);
    return 1;
  }
  (void)outsize;
  *outl = 0;
  // A message of additional data alone never reached RunText, so its tag is made or checked now,
  // over an empty text.
  if (!c.text_done && !RunText(c, out, nullptr, 0)) return 0;
  // Sealing has nothing left to fail; opening succeeds only when the tag matched.
  return c.seal || c.opened ? 1 : 0;
}

// One-shot calls come only in TLS 1.2's record mode.
int Cipher(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in, size_t inl) {
  auto& c = *static_cast<GcmCtx*>(vctx);
  if (!c.tls12 || outsize < inl) return 0;
  // For this cipher EVP_Cipher returns a byte count, negative on failure, and not the usual 1 or
  // 0.
  int n = EVP_Cipher(c.tls12, out, in, static_cast<unsigned int>(inl));
  if (n < 0) return 0;
  *outl = static_cast<size_t>(n);
  return 1;
}

// Answers about the cipher itself, before any context exists, which is why the key size comes from
// the template.
template <size_t kKeySize>
int GetParams(OSSL_PARAM params[]) {
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE)) && !OSSL_PARAM_set_uint(p, EVP_CIPH_GCM_MODE)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) && !OSSL_PARAM_set_size_t(p, kKeySize)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) && !OSSL_PARAM_set_size_t(p, GcmVaes::kNonceSize)) {
    return 0;
  }
  // A block size of 1 tells callers that there is no padding and any length will do.
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE)) && !OSSL_PARAM_set_size_t(p, 1)) return 0;
  for (const char* flag : {OSSL_CIPHER_PARAM_AEAD, OSSL_CIPHER_PARAM_CUSTOM_IV}) {
    if ((p = OSSL_PARAM_locate(params, flag)) && !OSSL_PARAM_set_int(p, 1)) return 0;
  }
  for (const char* flag : {OSSL_CIPHER_PARAM_CTS, OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, OSSL_CIPHER_PARAM_HAS_RAND_KEY}) {
    if ((p = OSSL_PARAM_locate(params, flag)) && !OSSL_PARAM_set_int(p, 0)) return 0;
  }
  return 1;
}

// Names and types only: the null buffers are never filled. The list has to agree with what
// GetParams answers.
const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),       OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),        OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),         OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr), OSSL_PARAM_END};
// The last two entries belong to TLS 1.2's record mode and are answered by the default provider's
// context after the switch.
const OSSL_PARAM kCtxGettable[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN, nullptr, 0),
    OSSL_PARAM_END};
// The TLS1 entries are the three that make SetCtxParams switch contexts.
const OSSL_PARAM kCtxSettable[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr, 0),
    OSSL_PARAM_END};
const OSSL_PARAM* Gettable(void*) { return kGettable; }
const OSSL_PARAM* CtxGettable(void*, void*) { return kCtxGettable; }
const OSSL_PARAM* CtxSettable(void*, void*) { return kCtxSettable; }

// Dispatch tables hold every function under one generic pointer type. OpenSSL casts it back by the
// entry's id, so the compiler can't catch a function whose signature doesn't fit its id.
template <typename F>
void (*Fn(F* f))() {
  return reinterpret_cast<void (*)()>(f);
}

// One table per key size; only the context constructor and GetParams differ between them. The zero
// id ends the table.
template <size_t kKeySize>
const OSSL_DISPATCH kGcmFunctions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, Fn(&NewCtx<kKeySize>)},
    {OSSL_FUNC_CIPHER_FREECTX, Fn(&FreeCtx)},
    {OSSL_FUNC_CIPHER_DUPCTX, Fn(&DupCtx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, Fn(&SealInit)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, Fn(&OpenInit)},
    {OSSL_FUNC_CIPHER_UPDATE, Fn(&Update)},
    {OSSL_FUNC_CIPHER_FINAL, Fn(&Final)},
    {OSSL_FUNC_CIPHER_CIPHER, Fn(&Cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, Fn(&GetParams<kKeySize>)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, Fn(&GetCtxParams)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, Fn(&SetCtxParams)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, Fn(&Gettable)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, Fn(&CtxGettable)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, Fn(&CtxSettable)},
    {0, nullptr}};

// Each name field lists aliases split by colons, with the object identifier last. The property
// string is what kQuery matches.
const OSSL_ALGORITHM kCiphers[] = {
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", "provider=ferrox-gcm", kGcmFunctions<16>, nullptr},
    {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", "provider=ferrox-gcm", kGcmFunctions<32>, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM* QueryOperation(void*, int operation_id, int* no_store) {
  *no_store = 0;
  // Null for any other operation makes OpenSSL look to the other providers.
  return operation_id == OSSL_OP_CIPHER ? kCiphers : nullptr;
}

const OSSL_DISPATCH kProviderFunctions[] = {{OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(&QueryOperation)}, {0, nullptr}};

// The provider has no state, so its context is just a non-null pointer to the name, which NewCtx
// and QueryOperation ignore.
int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProviderFunctions;
  *provctx = const_cast<char*>(kProviderName);
  return 1;
}

// Loads the default provider first: loading any provider by hand ends OpenSSL's implicit loading
// of the default one, and a fetch that asks for nothing takes the first provider (by name) that
// offers the algorithm, which must stay the default one.
bool Load() {
  // Tested before anything is loaded, so on a processor without support OpenSSL's provider setup
  // stays untouched.
  if (!GcmVaes::Usable()) return false;
  if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) return false;
  // Registers the init function under the name; the load that follows is what runs it.
  if (OSSL_PROVIDER_add_builtin(nullptr, kProviderName, &ProviderInit) != 1) return false;
  if (OSSL_PROVIDER_load(nullptr, kProviderName) == nullptr) return false;
  // Fetches both fallback ciphers now, so that a missing one turns the provider down here and not
  // in the middle of a TLS 1.2 connection.
  return DefaultGcm(16) != nullptr && DefaultGcm(32) != nullptr;
}

}  // namespace

// The outcome is kept either way: a failed load is not tried again.
const char* GcmPropertyQuery() {
  static const bool loaded = Load();
  return loaded ? kQuery : nullptr;
}

}  // namespace ferrox::component::tls
