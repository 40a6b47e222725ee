// The AEAD methods whose primitives are ours: published known answers for each primitive, GCM
// checked against OpenSSL's AES-GCM, and every method through the method table (round trip and
// tamper refusal, key sizes).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "support/hex_bytes.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowaead/aegis.hpp"
#include "transport/shadowsocks/shadowaead/deoxys.hpp"
#include "transport/shadowsocks/shadowaead/lea.hpp"
#include "transport/shadowsocks/shadowaead/rabbit.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {
namespace {

using test::HexBytes;
using test::HexText;
namespace frame = common::frame;

std::vector<std::byte> Counting(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(i);
  return v;
}

// Seals `pt` and returns ciphertext and tag as hex.
std::string SealHex(const frame::AeadMethod& m, std::span<const std::byte> key, std::span<const std::byte> nonce,
                    std::span<const std::byte> pt, std::span<const std::byte> ad) {
  auto aead = m.make(key);
  std::vector<std::byte> buf(pt.begin(), pt.end());
  buf.resize(pt.size() + frame::kTagSize);
  aead->Seal(nonce, buf, pt.size(), ad);
  return HexText(buf);
}

// AEGIS: the first vectors of the CFRG draft (key 10 01 00…, nonce 10 00 02 00…, one zero block),
// and a longer message with associated data whose ciphertext matches an independent
// implementation (its tags are the 256-bit form, so only the ciphertext is compared there).
TEST(ShadowsocksAeadMethods, AegisKnownAnswers) {
  struct Case {
    const frame::AeadMethod& method;
    size_t size;
    const char* ct_and_tag;
    const char* long_ct;
  };
  const Case cases[] = {
      {Aegis128LMethod(), 16, "c1c0e58bd913006feba00f4b3cc3594e" "abe0ece80c24868a226a35d16bdae37a",
       "79d94593d8c2119d7e8fd9b8fc77845c5c077a05b2528b6ac54b563aed8efe841be8f9ce0d"},
      {Aegis256Method(), 32, "754fc3d8c973246dcc6d741412a4b236" "3fe91994768b332ed7f570a19ec5896e",
       "f373079ed84b2709faee373584585d60accd191db310ef5d54f36100f9dec7118c91de7aa1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method.name);
    std::vector<std::byte> key(c.size), nonce(c.size);
    key[0] = std::byte{0x10};
    key[1] = std::byte{0x01};
    nonce[0] = std::byte{0x10};
    nonce[2] = std::byte{0x02};
    EXPECT_EQ(SealHex(c.method, key, nonce, std::vector<std::byte>(16), {}), c.ct_and_tag);
    EXPECT_EQ(SealHex(c.method, key, nonce, Counting(37), Counting(9)).substr(0, 74), c.long_ct);
  }
}

// LEA: the block vectors of the standard for the three key sizes (ciphertexts as bytes; the
// standard also prints them as little-endian 32-bit words).
TEST(ShadowsocksAeadMethods, LeaKnownAnswers) {
  struct Case {
    const char* key;
    uint8_t first;
    const char* ct;
  };
  const Case cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", 0x10, "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", 0x20, "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", 0x30, "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& c : cases) {
    auto lea = NewLea(HexBytes(c.key));
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = uint8_t(c.first + i);
    lea->Encrypt(b);
    EXPECT_EQ(HexText(std::as_bytes(std::span(b))), c.ct) << c.key;
  }
}

// Deoxys-II-256-128: the submission's vectors for key 10 11 … 2f and nonce 20 21 … 2e: nothing,
// two blocks of counting associated data, two blocks of counting message. Partial blocks are
// covered by the round trips of the table test below.
TEST(ShadowsocksAeadMethods, DeoxysKnownAnswers) {
  struct Case {
    size_t ad, msg;
    const char* ct_and_tag;
  };
  const Case cases[] = {
      {0, 0, "2b97bd77712f0cde975309959dfe1d7c"},
      {32, 0, "54708ae5565a71f147bdb94d7ba3aed7"},
      {0, 32, "9da20db1c2781f6669257d87e2a4d9be1970f7581bef2c995e1149331e5e8cc1" "92ce3aec3a4b72ff9eab71c2a93492fa"},
  };
  std::vector<std::byte> key(32), nonce(15);
  for (size_t i = 0; i < key.size(); ++i) key[i] = std::byte(0x10 + i);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = std::byte(0x20 + i);
  for (const auto& c : cases) {
    EXPECT_EQ(SealHex(DeoxysII256Method(), key, nonce, Counting(c.msg), Counting(c.ad)), c.ct_and_tag)
        << c.ad << " " << c.msg;
  }
}

// Our GCM over AES must equal OpenSSL's AES-GCM for every length shape.
class AesBlock final : public BlockCipher {
 public:
  explicit AesBlock(std::span<const std::byte> key) {
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~AesBlock() override { EVP_CIPHER_CTX_free(ctx_); }
  void Encrypt(uint8_t* b) const override {
    int len = 0;
    EVP_EncryptUpdate(ctx_, b, &len, b, 16);
  }

 private:
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
};

TEST(ShadowsocksAeadMethods, GcmMatchesOpenSsl) {
  const auto key = Counting(16);
  const auto nonce = HexBytes("cafebabefacedbaddecaf888");
  auto ours = NewGcm(std::make_unique<AesBlock>(key));
  auto theirs = frame::NewAesGcm(key);
  ASSERT_TRUE(theirs.has_value());
  for (size_t n : {0, 1, 15, 16, 17, 64, 100}) {
    for (size_t ad : {0, 13, 32}) {
      std::vector<std::byte> a = Counting(n), b = Counting(n);
      a.resize(n + frame::kTagSize);
      b.resize(n + frame::kTagSize);
      ours->Seal(nonce, a, n, Counting(ad));
      (*theirs)->Seal(nonce, b, n, Counting(ad));
      EXPECT_EQ(HexText(a), HexText(b)) << n << " " << ad;
    }
  }
}

// Rabbit: the keystream vectors of RFC 4503 for the zero key, without and with the zero IV (the
// RFC writes each 16-byte block most significant byte first; these are the bytes in stream order).
TEST(ShadowsocksAeadMethods, RabbitKnownAnswers) {
  const std::vector<std::byte> key(16), iv(8);
  struct Case {
    bool with_iv;
    const char* stream;
  };
  const Case cases[] = {
      {false, "02f74a1c26456bf5ecd6a536f05457b1"},
      {true, "edb70567375dcd7cd89554f85e27a7c68d4adc7032298f7bd4eff504aca6295f"},
  };
  for (const auto& c : cases) {
    Rabbit r(key, c.with_iv ? std::span<const std::byte>(iv) : std::span<const std::byte>{});
    std::vector<uint8_t> out(std::string_view(c.stream).size() / 2);
    // Uneven pieces: the keystream must run on across calls.
    r.Xor(std::span(out).first(5));
    r.Xor(std::span(out).subspan(5));
    EXPECT_EQ(HexText(std::as_bytes(std::span(out))), c.stream);
  }
}

// Every method by its configuration name: what one side seals the other opens, a flipped bit is
// refused, and a wrong key length is reported with the method's size.
TEST(ShadowsocksAeadMethods, TableRoundTripsAndKeySizes) {
  struct Case {
    const char* name;
    size_t key;
  };
  const Case cases[] = {{"rabbit128-poly1305", 16}, {"aegis-128l", 16}, {"aegis-256", 32},
                        {"lea-128-gcm", 16},        {"lea-192-gcm", 24}, {"lea-256-gcm", 32},
                        {"deoxys-ii-256-128", 32}, {"aez-384", 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto picked = core::PickCipher(c.name, {}, "password");
    ASSERT_TRUE(picked.has_value()) << picked.error().Message();
    auto* aead_cipher = dynamic_cast<const core::AeadCipher*>(picked->get());
    ASSERT_NE(aead_cipher, nullptr);
    EXPECT_EQ(aead_cipher->KeySize(), c.key);
    const auto salt = Counting(aead_cipher->SaltSize());
    auto sealer = aead_cipher->Encrypter(salt);
    auto opener = aead_cipher->Decrypter(salt);
    ASSERT_TRUE(sealer.has_value() && opener.has_value());
    const std::vector<std::byte> nonce((*sealer)->NonceSize());
    for (size_t n : {0, 1, 31, 32, 33, 1000}) {
      std::vector<std::byte> buf = Counting(n);
      buf.resize(n + frame::kTagSize);
      (*sealer)->Seal(nonce, buf, n, {});
      auto copy = buf;
      ASSERT_TRUE((*opener)->Open(nonce, copy, {})) << n;
      EXPECT_EQ(std::vector<std::byte>(copy.begin(), copy.begin() + n), Counting(n));
      copy = buf;
      copy[n / 2] ^= std::byte{0x40};
      EXPECT_FALSE((*opener)->Open(nonce, copy, {})) << n;
    }
    auto wrong = core::PickCipher(c.name, std::vector<std::byte>(c.key + 1), "");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Message(), fmt::format("key size error: need {} bytes", c.key));
  }
}

}  // namespace
}  // namespace ferrox::transport::shadowsocks::shadowaead
