/*
 * Puts ciphers from several libraries behind one seal/open interface and chooses among them by
 * name or by key length. FindAead returns a table row whose `make` builds a keyed instance; the
 * New functions check the key length first and then use the same makers. Each class implements the
 * in-place Seal and Open, while the base SealTo and OpenTo add a copy around them, which some
 * classes override to write straight to the destination. The classes over OpenSSL and libgcrypt
 * change their stored context on each call, so one instance must not be used by two threads at
 * once. Key derivation and random bytes are here too.
 */
#include "common/frame/aead.hpp"

#include <array>
#include <cstring>
#include <mutex>

#include <gcrypt.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "common/frame/chacha.hpp"
#include "common/frame/gcm_vaes.hpp"

namespace ferrox::common::frame {
namespace {

// The C libraries take unsigned char pointers. The two overloads keep constness, and nothing is
// copied.
const auto* U8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
auto* U8(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

Error KeySize(std::string_view family, size_t n) { return Error::Format("{}: invalid key size {}", family, n); }

// OpenSSL's AEAD modes. One context per direction, made on first use and keyed in that direction
// (OpenSSL's CCM does not open with a context keyed for sealing); each call only sets the nonce,
// which allocates nothing.
class EvpAead final : public Aead {
 public:
  // The key may be at most 32 bytes, the size of `key_`. A shorter one leaves zeros behind it,
  // which the cipher does not read, since it knows its own key length. The copy is kept because
  // either direction's context may be made much later.
  EvpAead(const EVP_CIPHER* cipher, bool ccm, std::span<const std::byte> key) : cipher_(cipher), ccm_(ccm) {
    std::memcpy(key_.data(), key.data(), key.size());
  }
  // Freeing a null context does nothing, so a direction that was never used needs no check.
  ~EvpAead() override {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  size_t NonceSize() const override { return 12; }

  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    // Passing the buffer as both input and output seals in place. It is cut to n + kTagSize
    // because SealFrom works out the data length from the size of its output.
    SealFrom(nonce, buf.data(), buf.first(n + kTagSize), aad);
  }
  void SealTo(std::span<const std::byte> nonce, std::span<const std::byte> in, std::span<std::byte> out,
              std::span<const std::byte> aad) override {
    // An empty input still passes a real pointer: CCM reads a null one as the length call.
    SealFrom(nonce, in.empty() ? out.data() : in.data(), out.first(in.size() + kTagSize), aad);
  }

  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < kTagSize) return false;
    EVP_CIPHER_CTX* ctx = Context(open_, 0);
    const size_t n = buf.size() - kTagSize;
    auto* tag = const_cast<unsigned char*>(U8(buf.data() + n));
    int len = 0;
    if (ccm_) {
      // CCM takes the expected tag and the length before the data.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
      // Null cipher and key arguments keep those already in the context, so only the nonce changes
      // and the key schedule is reused.
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, U8(nonce.data()), 0);
      EVP_CipherUpdate(ctx, nullptr, &len, nullptr, static_cast<int>(n));
      if (!aad.empty()) EVP_CipherUpdate(ctx, nullptr, &len, U8(aad.data()), static_cast<int>(aad.size()));
      // In CCM this one update both decrypts and checks the tag, so its result is the verdict and
      // no final call follows. The whole ciphertext has to go in at once.
      return EVP_CipherUpdate(ctx, U8(buf.data()), &len, U8(buf.data()), static_cast<int>(n)) > 0;
    }
    return OpenFrom(ctx, nonce, buf, buf.data(), aad);
  }

  bool OpenTo(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<std::byte> out,
              std::span<const std::byte> aad) override {
    // CCM takes the base version, which opens in place and then copies. So does a frame with no
    // ciphertext: its `out` is empty and may have a null pointer, which an EVP update takes to
    // mean associated data. A frame shorter than a tag is refused there by Open.
    if (ccm_ || buf.size() <= kTagSize) return Aead::OpenTo(nonce, buf, out, aad);
    return OpenFrom(Context(open_, 0), nonce, buf, out.data(), aad);
  }

 private:
  // Opens `buf` (not CCM) into `to`, which may be buf.data().
  bool OpenFrom(EVP_CIPHER_CTX* ctx, std::span<const std::byte> nonce, std::span<std::byte> buf, std::byte* to,
                std::span<const std::byte> aad) {
    const size_t n = buf.size() - kTagSize;
    auto* tag = const_cast<unsigned char*>(U8(buf.data() + n));
    int len = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, U8(nonce.data()), 0);
    // A null output marks the bytes as associated data, which must go in before any ciphertext.
    if (!aad.empty()) EVP_CipherUpdate(ctx, nullptr, &len, U8(aad.data()), static_cast<int>(aad.size()));
    EVP_CipherUpdate(ctx, U8(to), &len, U8(buf.data()), static_cast<int>(n));
    // The expected tag is needed only by the final call, which does the comparison. By then the
    // plaintext is already in `to`, so a false result means the caller must discard what was
    // written there.
    TagParam(ctx, tag, true);
    return EVP_CipherFinal_ex(ctx, U8(to) + len, &len) > 0;
  }

  // Seals the out.size() - kTagSize bytes at `in` (which may be out.data()) into `out`.
  void SealFrom(std::span<const std::byte> nonce, const std::byte* in, std::span<std::byte> out,
                std::span<const std::byte> aad) {
    EVP_CIPHER_CTX* ctx = Context(seal_, 1);
    const size_t n = out.size() - kTagSize;
    int len = 0;
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, U8(nonce.data()), 1);
    // CCM authenticates the message length in its first block, so the length is announced, with
    // null input and output, before the associated data and the plaintext.
    if (ccm_) EVP_CipherUpdate(ctx, nullptr, &len, nullptr, static_cast<int>(n));
    if (!aad.empty()) EVP_CipherUpdate(ctx, nullptr, &len, U8(aad.data()), static_cast<int>(aad.size()));
    EVP_CipherUpdate(ctx, U8(out.data()), &len, U8(in), static_cast<int>(n));
    EVP_CipherFinal_ex(ctx, U8(out.data()) + len, &len);
    // The tag exists only once the final call has finished the authentication, so it is read last.
    TagParam(ctx, U8(out.data() + n), false);
  }

  // Sets or gets the tag through the provider's parameters: the control call does the same after
  // translating itself into them, at about 200 ns a frame.
  static void TagParam(EVP_CIPHER_CTX* ctx, unsigned char* tag, bool set) {
    // The parameter only points at `tag`. Setting reads the 16 bytes from there and getting writes
    // them there, so a sealed frame's tag lands directly behind its ciphertext.
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                            OSSL_PARAM_END};
    if (set) EVP_CIPHER_CTX_set_params(ctx, params);
    else EVP_CIPHER_CTX_get_params(ctx, params);
  }

  // Returns the context of one direction, making it on first use. `ctx` is a reference to `seal_`
  // or `open_`, so the new context is stored in the object and the next call finds it.
  EVP_CIPHER_CTX* Context(EVP_CIPHER_CTX*& ctx, int enc) {
    if (ctx == nullptr) {
      ctx = EVP_CIPHER_CTX_new();
      EVP_CipherInit_ex(ctx, cipher_, nullptr, nullptr, nullptr, enc);
      // The nonce length, and for CCM the tag length, must be set between choosing the cipher and
      // giving the key, which is why initialisation is split in two. The null tag pointer sets a
      // length only.
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
      if (ccm_) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr);
      EVP_CipherInit_ex(ctx, nullptr, nullptr, U8(key_.data()), nullptr, enc);
    }
    return ctx;
  }

  const EVP_CIPHER* cipher_;
  bool ccm_;
  std::array<std::byte, 32> key_{};
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
};

// XChaCha20-Poly1305 through libsodium. Only the key is kept: each call derives its working key
// from that key and the 24-byte nonce, a nonce long enough to be drawn at random.
class XChachaAead final : public Aead {
 public:
  // Copies a full 32 bytes whatever the span's length, so the caller must pass at least that many.
  explicit XChachaAead(std::span<const std::byte> key) { std::memcpy(key_.data(), key.data(), key_.size()); }
  ~XChachaAead() override { sodium_memzero(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 24; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    // Input and output are the same address, which libsodium allows, and the tag goes to the bytes
    // right after the data.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(U8(buf.data()), U8(buf.data() + n), nullptr, U8(buf.data()), n,
                                                        U8(aad.data()), aad.size(), nullptr, U8(nonce.data()),
                                                        key_.data());
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < kTagSize) return false;
    const size_t n = buf.size() - kTagSize;
    // libsodium checks the tag before it decrypts and returns 0 on a match.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(U8(buf.data()), nullptr, U8(buf.data()), n,
                                                               U8(buf.data() + n), U8(aad.data()), aad.size(),
                                                               U8(nonce.data()), key_.data()) == 0;
  }

 private:
  std::array<unsigned char, 32> key_;
};

// ChaCha-Poly1305 in the IETF construction with a reduced round count: the Poly1305 key is the
// first half of block 0, the data is XORed from block 1.
class ChachaRoundsAead final : public Aead {
 public:
  ChachaRoundsAead(int rounds, std::span<const std::byte> key) : rounds_(rounds) {
    // Reads 32 bytes regardless of the span's length, so a shorter key must not reach this
    // constructor.
    std::memcpy(key_.data(), key.data(), key_.size());
  }
  ~ChachaRoundsAead() override { sodium_memzero(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 12; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    // Takes the first 12 bytes, so the nonce must have at least that many.
    auto nonce12 = nonce.first<12>();
    ChaChaXor(rounds_, key_, 1, nonce12, buf.first(n));
    // The tag covers the ciphertext, so it is computed after the encryption. Open goes the other
    // way round, checking first and decrypting second.
    Mac(nonce12, buf.first(n), aad, buf.subspan(n, kTagSize));
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < kTagSize) return false;
    const size_t n = buf.size() - kTagSize;
    auto nonce12 = nonce.first<12>();
    std::array<std::byte, kTagSize> tag;
    Mac(nonce12, buf.first(n), aad, tag);
    // The comparison takes the same time wherever the tags differ. On a mismatch the function
    // leaves before decrypting, so `buf` still holds the ciphertext.
    if (sodium_memcmp(tag.data(), buf.data() + n, kTagSize) != 0) return false;
    ChaChaXor(rounds_, key_, 1, nonce12, buf.first(n));
    return true;
  }

 private:
  // Computes the tag over the associated data, the ciphertext and their two lengths, each of the
  // first two padded with zeros to a multiple of 16. Seal and Open both call it with the
  // ciphertext, never the plaintext.
  void Mac(std::span<const std::byte, 12> nonce, std::span<const std::byte> ct, std::span<const std::byte> aad,
           std::span<std::byte> tag) const {
    std::array<std::byte, 64> block;
    // Counter 0 is reserved for the one-time Poly1305 key. The data starts at counter 1, so the
    // key bytes are never also used as keystream.
    ChaChaBlock(rounds_, key_, 0, nonce, block);
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, U8(block.data()));
    static constexpr unsigned char kZero[16] = {};
    crypto_onetimeauth_poly1305_update(&st, U8(aad.data()), aad.size());
    // The outer remainder turns a full 16 into none: 13 bytes of associated data get 3 zeros, 16
    // bytes get 0.
    crypto_onetimeauth_poly1305_update(&st, kZero, (16 - aad.size() % 16) % 16);
    crypto_onetimeauth_poly1305_update(&st, U8(ct.data()), ct.size());
    crypto_onetimeauth_poly1305_update(&st, kZero, (16 - ct.size() % 16) % 16);
    unsigned char lens[16];
    uint64_t a = aad.size(), c = ct.size();
    // Both lengths are written as 8 bytes, lowest first. A length of 300 becomes 44, 1 and six
    // zeros, as 300 = 1 * 256 + 44.
    for (int i = 0; i < 8; ++i) {
      lens[i] = static_cast<unsigned char>(a >> (8 * i));
      lens[8 + i] = static_cast<unsigned char>(c >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lens, sizeof lens);
    crypto_onetimeauth_poly1305_final(&st, U8(tag.data()));
    // The block contains this nonce's one-time key, so it is not left on the stack.
    sodium_memzero(block.data(), block.size());
  }

  int rounds_;
  std::array<std::byte, 32> key_;
};

}  // namespace

// The version call has to come before other use of libgcrypt, and the control call then closes
// initialisation. With call_once, threads that arrive together wait until both are done, so
// constructors can call this freely.
void InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

namespace {

// AES-GCM-SIV through libgcrypt, with one handle for both directions. The mode derives its
// starting counter from the tag, and the tag from the plaintext, so a frame must be processed
// whole and the tag must be known before decryption.
class GcmSivAead final : public Aead {
 public:
  explicit GcmSivAead(std::span<const std::byte> key) {
    InitGcrypt();
    // Any length other than 16 selects AES-256, so lengths have to be checked before an instance
    // is made.
    gcry_cipher_open(&h_, key.size() == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0);
    gcry_cipher_setkey(h_, key.data(), key.size());
  }
  ~GcmSivAead() override { gcry_cipher_close(h_); }
  size_t NonceSize() const override { return 12; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    Start(nonce, aad);
    // Announces that the next call carries the last of the data. The mode needs this before
    // encrypting, because it must read all the plaintext before producing any ciphertext.
    gcry_cipher_final(h_);
    gcry_cipher_encrypt(h_, buf.data(), n, nullptr, 0);
    gcry_cipher_gettag(h_, buf.data() + n, kTagSize);
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < kTagSize) return false;
    const size_t n = buf.size() - kTagSize;
    Start(nonce, aad);
    // The tag goes in first because decryption starts from it. The decrypt call then recomputes
    // and compares it, so its result is the verdict and no separate check follows.
    gcry_cipher_set_decryption_tag(h_, buf.data() + n, kTagSize);
    gcry_cipher_final(h_);
    return gcry_cipher_decrypt(h_, buf.data(), n, nullptr, 0) == 0;
  }

 private:
  void Start(std::span<const std::byte> nonce, std::span<const std::byte> aad) {
    // Clears what the previous frame left in the handle but keeps the key, so the key is set up
    // only once.
    gcry_cipher_reset(h_);
    gcry_cipher_setiv(h_, nonce.data(), 12);
    if (!aad.empty()) gcry_cipher_authenticate(h_, aad.data(), aad.size());
  }
  gcry_cipher_hd_t h_ = nullptr;
};

// AES-GCM through libgcrypt: on this family of processors its GCM runs 10-15 % faster than
// OpenSSL's for frames of a few KiB and up. A call sets the nonce, which resets the mode's state.
class GcmAead final : public Aead {
 public:
  explicit GcmAead(std::span<const std::byte> key) {
    InitGcrypt();
    // Lengths other than 16 and 24 fall through to AES-256; the callers have to rule out invalid
    // ones.
    const int algo = key.size() == 16 ? GCRY_CIPHER_AES128 : key.size() == 24 ? GCRY_CIPHER_AES192 : GCRY_CIPHER_AES256;
    gcry_cipher_open(&h_, algo, GCRY_CIPHER_MODE_GCM, 0);
    gcry_cipher_setkey(h_, key.data(), key.size());
  }
  ~GcmAead() override { gcry_cipher_close(h_); }
  size_t NonceSize() const override { return 12; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    Start(nonce, aad);
    // A null input with length 0 tells libgcrypt to work in place on the output buffer.
    gcry_cipher_encrypt(h_, buf.data(), n, nullptr, 0);
    gcry_cipher_gettag(h_, buf.data() + n, kTagSize);
  }
  void SealTo(std::span<const std::byte> nonce, std::span<const std::byte> in, std::span<std::byte> out,
              std::span<const std::byte> aad) override {
    Start(nonce, aad);
    // An empty input skips the encryption, but the frame still gets its tag, which then covers
    // only `aad`.
    if (!in.empty()) gcry_cipher_encrypt(h_, out.data(), in.size(), in.data(), in.size());
    gcry_cipher_gettag(h_, out.data() + in.size(), kTagSize);
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < kTagSize) return false;
    const size_t n = buf.size() - kTagSize;
    Start(nonce, aad);
    // Decryption feeds the ciphertext into the authentication, so the tag can be checked only
    // afterwards. On false, `buf` already holds unverified plaintext.
    gcry_cipher_decrypt(h_, buf.data(), n, nullptr, 0);
    return gcry_cipher_checktag(h_, buf.data() + n, kTagSize) == 0;
  }
  bool OpenTo(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<std::byte> out,
              std::span<const std::byte> aad) override {
    if (buf.size() < kTagSize) return false;
    const size_t n = buf.size() - kTagSize;
    Start(nonce, aad);
    // As in Open, the output is written before the check: when this returns false, `out` has been
    // overwritten and must be discarded. The tag is read from `buf`, which stays as it was.
    if (n > 0) gcry_cipher_decrypt(h_, out.data(), n, buf.data(), n);
    return gcry_cipher_checktag(h_, buf.data() + n, kTagSize) == 0;
  }

 private:
  void Start(std::span<const std::byte> nonce, std::span<const std::byte> aad) {
    // The nonce must come first and the associated data before any encryption or decryption, since
    // GCM hashes them in that order.
    gcry_cipher_setiv(h_, nonce.data(), 12);
    if (!aad.empty()) gcry_cipher_authenticate(h_, aad.data(), aad.size());
  }
  gcry_cipher_hd_t h_ = nullptr;
};

// AES-GCM over the AVX-512 AES and carry-less multiply instructions, where the processor has
// them: about twice libgcrypt's rate on full frames.
class VaesGcmAead final : public Aead {
 public:
  explicit VaesGcmAead(std::span<const std::byte> key) : gcm_(key) {}
  size_t NonceSize() const override { return 12; }
  void Seal(std::span<const std::byte> nonce, std::span<std::byte> buf, size_t n,
            std::span<const std::byte> aad) override {
    // The braces hold source, destination and length. Giving the same pointer twice works in
    // place, while SealTo and OpenTo give two different buffers.
    gcm_.Seal(nonce.data(), aad, {buf.data(), buf.data(), n}, buf.data() + n);
  }
  void SealTo(std::span<const std::byte> nonce, std::span<const std::byte> in, std::span<std::byte> out,
              std::span<const std::byte> aad) override {
    gcm_.Seal(nonce.data(), aad, {in.data(), out.data(), in.size()}, out.data() + in.size());
  }
  bool Open(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<const std::byte> aad) override {
    if (buf.size() < kTagSize) return false;
    const size_t n = buf.size() - kTagSize;
    return gcm_.Open(nonce.data(), aad, {buf.data(), buf.data(), n}, buf.data() + n);
  }
  bool OpenTo(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<std::byte> out,
              std::span<const std::byte> aad) override {
    if (buf.size() < kTagSize) return false;
    const size_t n = buf.size() - kTagSize;
    return gcm_.Open(nonce.data(), aad, {buf.data(), out.data(), n}, buf.data() + n);
  }

 private:
  GcmVaes gcm_;
};

}  // namespace

// Fallback for classes without a direct version: copies the data into `out` and seals it there.
// The test for empty input keeps a null pointer away from memcpy, which does not accept one even
// for zero bytes.
void Aead::SealTo(std::span<const std::byte> nonce, std::span<const std::byte> in, std::span<std::byte> out,
                  std::span<const std::byte> aad) {
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  Seal(nonce, out, in.size(), aad);
}

// Opens in place and copies only after the tag has matched, so a failed frame leaves `out`
// untouched. The number of bytes copied is out.size(), so `out` must not be larger than the
// plaintext.
bool Aead::OpenTo(std::span<const std::byte> nonce, std::span<std::byte> buf, std::span<std::byte> out,
                  std::span<const std::byte> aad) {
  if (!Open(nonce, buf, aad)) return false;
  if (!out.empty()) std::memcpy(out.data(), buf.data(), out.size());
  return true;
}

namespace {

// Anything but 16 or 24 gives the 256-bit cipher; NewAesCcm and the table's key sizes keep other
// lengths out.
const EVP_CIPHER* AesCcmCipher(size_t n) {
  return n == 16 ? EVP_aes_128_ccm() : n == 24 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
}
bool AesKey(size_t n) { return n == 16 || n == 24 || n == 32; }

AeadPtr MakeGcm(std::span<const std::byte> key) {
  // A 24-byte key goes to libgcrypt on any processor. For 16 and 32 bytes the choice depends on
  // Usable(), so the same method may run on different code from one machine to another.
  if (key.size() != 24 && GcmVaes::Usable()) return std::make_unique<VaesGcmAead>(key);
  return std::make_unique<GcmAead>(key);
}
AeadPtr MakeCcm(std::span<const std::byte> key) { return std::make_unique<EvpAead>(AesCcmCipher(key.size()), true, key); }
AeadPtr MakeGcmSiv(std::span<const std::byte> key) { return std::make_unique<GcmSivAead>(key); }
AeadPtr MakeChacha20(std::span<const std::byte> key) {
  return std::make_unique<EvpAead>(EVP_chacha20_poly1305(), false, key);
}
AeadPtr MakeXChacha20(std::span<const std::byte> key) { return std::make_unique<XChachaAead>(key); }
AeadPtr MakeChacha8(std::span<const std::byte> key) { return std::make_unique<ChachaRoundsAead>(8, key); }

// The makers do not check the key, so whoever calls `make` from a row must pass exactly that row's
// key_size bytes. The nonce size repeats what the class's NonceSize() returns, and the two have to
// be kept equal.
constexpr AeadMethod kMethods[] = {
    {"aes-128-gcm", 16, 12, MakeGcm},
    {"aes-192-gcm", 24, 12, MakeGcm},
    {"aes-256-gcm", 32, 12, MakeGcm},
    {"aes-128-ccm", 16, 12, MakeCcm},
    {"aes-192-ccm", 24, 12, MakeCcm},
    {"aes-256-ccm", 32, 12, MakeCcm},
    {"aes-128-gcm-siv", 16, 12, MakeGcmSiv},
    {"aes-256-gcm-siv", 32, 12, MakeGcmSiv},
    {"chacha20-poly1305", 32, 12, MakeChacha20},
    {"xchacha20-poly1305", 32, 24, MakeXChacha20},
    {"chacha8-poly1305", 32, 12, MakeChacha8},
};

}  // namespace

// The fixed-size span settles the key length at compile time, so there is no error to return. The
// round count is passed on unchecked.
std::unique_ptr<Aead> NewChachaRoundsPoly1305(int rounds, std::span<const std::byte, 32> key) {
  return std::make_unique<ChachaRoundsAead>(rounds, key);
}

// The match is exact and case-sensitive: "AES-128-GCM" finds nothing. The pointer refers to the
// static table, so it stays valid for the whole run and must not be freed.
const AeadMethod* FindAead(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Checks the length here because the classes behind MakeGcm treat an unexpected one as AES-256: a
// 20-byte key yields an error instead of reaching them.
Result<AeadPtr> NewAesGcm(std::span<const std::byte> key) {
  if (!AesKey(key.size())) return KeySize("aes", key.size());
  return MakeGcm(key);
}
Result<AeadPtr> NewAesCcm(std::span<const std::byte> key) {
  if (!AesKey(key.size())) return KeySize("aes", key.size());
  return MakeCcm(key);
}
Result<AeadPtr> NewAesGcmSiv(std::span<const std::byte> key) {
  // 24 is refused, as AES-GCM-SIV is defined for 128-bit and 256-bit keys only.
  if (key.size() != 16 && key.size() != 32) return KeySize("aes", key.size());
  return MakeGcmSiv(key);
}
Result<AeadPtr> NewChacha20Poly1305(std::span<const std::byte> key) {
  if (key.size() != 32) return KeySize("chacha", key.size());
  return MakeChacha20(key);
}

const Error& ErrOpen() {
  // Built once, on the first call, and shared afterwards, so the returned reference stays valid.
  static const Error err = Error::Sentinel("message authentication failed");
  return err;
}

}  // namespace ferrox::common::frame

#include <openssl/core_names.h>
#include <openssl/kdf.h>

namespace ferrox::common::frame {

Error Hkdf(const char* digest, std::span<const std::byte> secret, std::span<const std::byte> salt,
           std::span<const std::byte> info, std::span<std::byte> out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = out.size();
  // The chain stops at the first step that fails, and the context is freed either way. HKDF yields
  // at most 255 digest lengths, so with SHA256 an `out` above 255 * 32 = 8160 bytes ends in the
  // error. After an error the contents of `out` must not be used.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_get_digestbyname(digest)) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, U8(salt.data()), static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, U8(secret.data()), static_cast<int>(secret.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, U8(info.data()), static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx, U8(out.data()), &len) > 0 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Error::New("hkdf: derivation failed");
  return {};
}

void RandomBytes(std::span<std::byte> out) { randombytes_buf(out.data(), out.size()); }

}  // namespace ferrox::common::frame
