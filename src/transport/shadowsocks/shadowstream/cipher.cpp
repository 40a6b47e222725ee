/*
 * Implements the stream-cipher methods by pairing a key with an IV size and a factory, then
 * building one stateful stream object per IV. AES goes to OpenSSL and the ChaCha forms to
 * libsodium, while RC4 is computed here. Encrypter and Decrypter share that factory and differ
 * only in a flag, which matters for CFB alone. A stream remembers its position, so its bytes must
 * be passed in order, though they may be split between calls at any point. Two streams built from
 * the same key and IV start from the same keystream, so callers need a fresh IV for each one.
 */
#include "transport/shadowsocks/shadowstream/cipher.hpp"

#include <array>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <sodium.h>

namespace ferrox::transport::shadowsocks::shadowstream {
namespace {

const auto* U8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
auto* U8(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// AES-CTR and AES-CFB through OpenSSL, which keeps the position inside a block between calls.
class EvpStream final : public Stream {
 public:
  EvpStream(const EVP_CIPHER* cipher, std::span<const std::byte> key, std::span<const std::byte> iv, bool enc)
      : ctx_(EVP_CIPHER_CTX_new()) {
    // OpenSSL takes the key and IV lengths from the chosen cipher and not from the spans, so the
    // key must match it and the IV must hold 16 bytes.
    EVP_CipherInit_ex(ctx_, cipher, nullptr, U8(key.data()), U8(iv.data()), enc ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  void XORKeyStream(std::span<std::byte> dst, std::span<const std::byte> src) override {
    int len = 0;
    // Updates of more than INT_MAX bytes never happen here: callers work in pooled buffers.
    EVP_CipherUpdate(ctx_, U8(dst.data()), &len, U8(src.data()), static_cast<int>(src.size()));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The ChaCha family through libsodium, which works in whole 64-byte blocks from a given block
// counter: the tail of a block used part-way stays here for the next call.
template <typename XorIc>
class BlockStream final : public Stream {
 public:
  // The key must be 32 bytes, which the public functions check beforehand. The IV may be 8, 12 or
  // 24 bytes; a shorter one leaves the end of iv_ zero.
  BlockStream(std::span<const std::byte> key, std::span<const std::byte> iv, XorIc xor_ic) : xor_ic_(xor_ic) {
    std::memcpy(key_.data(), key.data(), key_.size());
    std::memcpy(iv_.data(), iv.data(), iv.size());
  }
  // sodium_memzero is used because the optimizer may drop a plain memset on an object that is
  // about to die.
  ~BlockStream() override { sodium_memzero(key_.data(), key_.size()); }
  // Uses up the kept block first, then whole blocks, then starts a new block for the tail. For
  // example, 100 bytes take block 0 whole and 36 bytes of block 1; a following 50 bytes take the
  // other 28 of block 1 and 22 of block 2, leaving counter_ at 3.
  void XORKeyStream(std::span<std::byte> dst, std::span<const std::byte> src) override {
    size_t i = 0;
    const size_t n = src.size();
    for (; used_ < 64 && i < n; ++i) dst[i] = src[i] ^ block_[used_++];
    // If input is left here, the kept block is used up, so the library call starts on a block
    // boundary. Otherwise this is zero and the rest of the kept block waits for the next call.
    const size_t whole = (n - i) / 64 * 64;
    if (whole > 0) {
      xor_ic_(U8(dst.data() + i), U8(src.data() + i), whole, iv_.data(), counter_, key_.data());
      counter_ += whole / 64;
      i += whole;
    }
    if (i < n) {
      // XORing zeros with the keystream leaves the bare keystream in block_, so old contents must
      // be cleared first.
      block_.fill(std::byte{0});
      xor_ic_(U8(block_.data()), U8(block_.data()), 64, iv_.data(), counter_, key_.data());
      ++counter_;
      for (used_ = 0; i < n; ++i) dst[i] = src[i] ^ block_[used_++];
    }
  }

 private:
  XorIc xor_ic_;
  std::array<unsigned char, 32> key_;
  std::array<unsigned char, 24> iv_{};
  std::array<std::byte, 64> block_{};
  // Bytes of block_ already consumed; 64 means none are left, so the first call generates a block
  // before using it.
  size_t used_ = 64;
  // Number of the next block to generate, already past the one held in block_.
  uint64_t counter_ = 0;
};

// Deduces the type of the lambda, which callers could not write out as a template argument.
template <typename XorIc>
StreamPtr NewBlockStream(std::span<const std::byte> key, std::span<const std::byte> iv, XorIc f) {
  return std::make_unique<BlockStream<XorIc>>(key, iv, f);
}

class Rc4Stream final : public Stream {
 public:
  // Key schedule: the key repeats over the 256 steps, so with a 16-byte key step 17 uses key[1].
  // An empty key would divide by zero in the modulo.
  explicit Rc4Stream(std::span<const std::byte> key) {
    for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
      j = static_cast<uint8_t>(j + s_[k] + static_cast<uint8_t>(key[k % key.size()]));
      std::swap(s_[k], s_[j]);
    }
  }
  void XORKeyStream(std::span<std::byte> dst, std::span<const std::byte> src) override {
    // Works on local copies of the indices; they are stored back after the loop so that the next
    // call continues the same keystream.
    uint8_t i = i_, j = j_;
    for (size_t k = 0; k < src.size(); ++k) {
      i = static_cast<uint8_t>(i + 1);
      j = static_cast<uint8_t>(j + s_[i]);
      std::swap(s_[i], s_[j]);
      dst[k] = src[k] ^ static_cast<std::byte>(s_[static_cast<uint8_t>(s_[i] + s_[j])]);
    }
    i_ = i, j_ = j;
  }

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

using Factory = Result<StreamPtr> (*)(std::span<const std::byte> key, std::span<const std::byte> iv, bool enc);

// Keeps its own copy of the key, so the caller's span need not outlive the call that made it. The
// factory is a plain function pointer and its lambdas can capture nothing, which is why the key
// and IV are passed to it each time.
class KeyedCipher final : public Cipher {
 public:
  KeyedCipher(std::span<const std::byte> key, size_t iv_size, Factory make)
      : key_(key.begin(), key.end()), iv_size_(iv_size), make_(make) {}
  Result<StreamPtr> Decrypter(std::span<const std::byte> iv) const override { return make_(key_, iv, false); }
  Result<StreamPtr> Encrypter(std::span<const std::byte> iv) const override { return make_(key_, iv, true); }
  size_t IVSize() const override { return iv_size_; }

 private:
  std::vector<std::byte> key_;
  size_t iv_size_;
  Factory make_;
};

// Any size other than 16 or 24 selects AES-256, so the size must have passed AesKey first; the
// same holds for Cfb.
const EVP_CIPHER* Ctr(size_t n) { return n == 16 ? EVP_aes_128_ctr() : n == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr(); }
const EVP_CIPHER* Cfb(size_t n) {
  return n == 16 ? EVP_aes_128_cfb128() : n == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
}
bool AesKey(size_t n) { return n == 16 || n == 24 || n == 32; }
Error AesKeyError(size_t n) { return Error::Format("aes: invalid key size {}", n); }

Result<CipherPtr> Keyed(std::span<const std::byte> key, size_t iv, Factory make) {
  return CipherPtr(std::make_shared<KeyedCipher>(key, iv, make));
}

}  // namespace

Error KeySizeError(size_t need) { return Error::Format("key size error: need {} bytes", need); }

Result<CipherPtr> AESCTR(std::span<const std::byte> key) {
  if (!AesKey(key.size())) return AesKeyError(key.size());
  // CTR XORs the same keystream in both directions, so the direction flag is ignored and the
  // context is always set to encrypt.
  return Keyed(key, 16, [](auto key, auto iv, bool) -> Result<StreamPtr> {
    return StreamPtr(std::make_unique<EvpStream>(Ctr(key.size()), key, iv, true));
  });
}

Result<CipherPtr> AESCFB(std::span<const std::byte> key) {
  if (!AesKey(key.size())) return AesKeyError(key.size());
  // CFB feeds ciphertext back into the cipher: its output when encrypting, its input when
  // decrypting. The direction therefore has to reach OpenSSL.
  return Keyed(key, 16, [](auto key, auto iv, bool enc) -> Result<StreamPtr> {
    return StreamPtr(std::make_unique<EvpStream>(Cfb(key.size()), key, iv, enc));
  });
}

Result<CipherPtr> ChaCha20(std::span<const std::byte> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Keyed(key, 8, [](auto key, auto iv, bool) -> Result<StreamPtr> {
    return NewBlockStream(key, iv, [](unsigned char* c, const unsigned char* m, unsigned long long len,
                                      const unsigned char* n, uint64_t ic, const unsigned char* k) {
      crypto_stream_chacha20_xor_ic(c, m, len, n, ic, k);
    });
  });
}

Result<CipherPtr> Chacha20IETF(std::span<const std::byte> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Keyed(key, 12, [](auto key, auto iv, bool) -> Result<StreamPtr> {
    return NewBlockStream(key, iv, [](unsigned char* c, const unsigned char* m, unsigned long long len,
                                      const unsigned char* n, uint64_t ic, const unsigned char* k) {
      // The IETF form takes a 32-bit block counter, so only the low half of the 64-bit one is
      // passed on.
      crypto_stream_chacha20_ietf_xor_ic(c, m, len, n, static_cast<uint32_t>(ic), k);
    });
  });
}

Result<CipherPtr> Xchacha20(std::span<const std::byte> key) {
  if (key.size() != 32) return KeySizeError(32);
  return Keyed(key, 24, [](auto key, auto iv, bool) -> Result<StreamPtr> {
    return NewBlockStream(key, iv, [](unsigned char* c, const unsigned char* m, unsigned long long len,
                                      const unsigned char* n, uint64_t ic, const unsigned char* k) {
      crypto_stream_xchacha20_xor_ic(c, m, len, n, ic, k);
    });
  });
}

// Accepts a key of any length, since MD5 reduces key and IV to 16 bytes. RC4 has no IV input of
// its own; hashing the IV in is what gives each stream a different keystream.
Result<CipherPtr> RC4MD5(std::span<const std::byte> key) {
  return Keyed(key, 16, [](auto key, auto iv, bool) -> Result<StreamPtr> {
    std::array<std::byte, 16> rc4_key;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    EVP_DigestUpdate(md, key.data(), key.size());
    EVP_DigestUpdate(md, iv.data(), iv.size());
    EVP_DigestFinal_ex(md, U8(rc4_key.data()), nullptr);
    EVP_MD_CTX_free(md);
    return StreamPtr(std::make_unique<Rc4Stream>(rc4_key));
  });
}

// No IV is mixed in here, so equal keys give equal keystreams.
StreamPtr NewRc4(std::span<const std::byte> key) { return std::make_unique<Rc4Stream>(key); }

}  // namespace ferrox::transport::shadowsocks::shadowstream
