#include "common/frame/gcm_vaes.hpp"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/frame/aead.hpp"
#include "support/hex_bytes.hpp"

namespace ferrox::common::frame {
namespace {

using test::HexBytes;
using test::HexText;
using Bytes = std::vector<std::byte>;

#define SKIP_WITHOUT_VAES()                                                           \
  if (!GcmVaes::Usable()) {                                                           \
    GTEST_SKIP() << "this processor lacks VAES, VPCLMULQDQ or AVX-512 (or the system " \
                    "does not save the 512-bit registers)";                           \
  }

constexpr std::string_view kText64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view kAad20 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// The test cases of the GCM mode's original paper (McGrew and Viega) with 96-bit nonces (1-4 for
// AES-128, 13-16 for AES-256): empty text, a single zero block, whole blocks, and a partial block with associated data.
TEST(GcmVaes, KnownAnswers) {
  SKIP_WITHOUT_VAES();
  struct Case {
    std::string_view key, nonce, text, aad, sealed, tag;
  };
  const std::string_view key128 = "feffe9928665731c6d6a8f9467308308";
  const std::string_view key256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string_view nonce = "cafebabefacedbaddecaf888";
  const std::string zero128(32, '0'), zero96(24, '0'), zero256(64, '0');
  const Case cases[] = {
      {zero128, zero96, "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {zero128, zero96, zero128, "", "0388dace60b6a392f328c2b971b2fe78",
       "ab6e47d42cec13bdf53a67b21257bddf"},
      {key128, nonce, kText64, "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {key128, nonce, kText64.substr(0, 120), kAad20,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {zero256, zero96, "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zero256, zero96, zero128, "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {key256, nonce, kText64, "",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {key256, nonce, kText64.substr(0, 120), kAad20,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    GcmVaes gcm(HexBytes(c.key));
    const Bytes nonce_bytes = HexBytes(c.nonce), aad = HexBytes(c.aad), text = HexBytes(c.text);
    Bytes sealed(text.size()), tag(16);
    gcm.Seal(nonce_bytes.data(), aad, {text.data(), sealed.data(), text.size()}, tag.data());
    EXPECT_EQ(HexText(sealed), c.sealed) << c.key << " " << c.text.size();
    EXPECT_EQ(HexText(tag), c.tag) << c.key << " " << c.text.size();
    Bytes opened = sealed;
    EXPECT_TRUE(gcm.Open(nonce_bytes.data(), aad, {opened.data(), opened.data(), opened.size()}, tag.data()));
    EXPECT_EQ(opened, text);
  }
}

Bytes Random(std::mt19937& rng, size_t n) {
  Bytes v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

// The reference: libgcrypt's GCM, the back end everywhere else. Returns the text sealed with the
// tag behind it.
Bytes ReferenceSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& text) {
  InitGcrypt();
  gcry_cipher_hd_t h = nullptr;
  gcry_cipher_open(&h, key.size() == 16 ? GCRY_CIPHER_AES128 : GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0);
  gcry_cipher_setkey(h, key.data(), key.size());
  gcry_cipher_setiv(h, nonce.data(), nonce.size());
  if (!aad.empty()) gcry_cipher_authenticate(h, aad.data(), aad.size());
  Bytes out(text.size() + 16);
  if (!text.empty()) gcry_cipher_encrypt(h, out.data(), text.size(), text.data(), text.size());
  gcry_cipher_gettag(h, out.data() + text.size(), 16);
  gcry_cipher_close(h);
  return out;
}

// Every text length up to a little over two 256-byte loops, and some records of 16 KiB and odd
// sizes past them, with 0 to 40 bytes of associated data (256 more on the long texts), against
// libgcrypt: sealed in place and out of place, and as two pieces cut at a random point (the TLS
// engine's record and its trailing content type); opened back the same ways; a flipped bit in the
// tag, the text or the associated data refused.
TEST(GcmVaes, MatchesLibgcrypt) {
  SKIP_WITHOUT_VAES();
  std::mt19937 rng(44);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (size_t n : {1024, 16383, 16384, 16385, 16384 + 255, 16384 + 256 + 17, 65535}) lengths.push_back(n);
  for (size_t key_size : {16, 32}) {
    for (size_t n : lengths) {
      SCOPED_TRACE(::testing::Message() << "key " << key_size << " text " << n);
      const Bytes key = Random(rng, key_size), nonce = Random(rng, 12);
      const Bytes aad = Random(rng, n % 41 + (n > 600 ? 256 : 0));
      const Bytes text = Random(rng, n);
      const Bytes want = ReferenceSeal(key, nonce, aad, text);
      const GcmVaes gcm(key);

      Bytes out(n + 16);
      gcm.Seal(nonce.data(), aad, {text.data(), out.data(), n}, out.data() + n);
      ASSERT_EQ(out, want);
      Bytes in_place = text;
      in_place.resize(n + 16);
      gcm.Seal(nonce.data(), aad, {in_place.data(), in_place.data(), n}, in_place.data() + n);
      ASSERT_EQ(in_place, want);
      const size_t cut = n == 0 ? 0 : rng() % (n + 1);
      Bytes pieces = text;
      pieces.resize(n + 16);
      gcm.Seal(nonce.data(), aad, {text.data(), out.data(), cut}, {pieces.data() + cut, pieces.data() + cut, n - cut},
               pieces.data() + n);
      ASSERT_EQ(Bytes(out.begin(), out.begin() + cut), Bytes(want.begin(), want.begin() + cut));
      ASSERT_EQ(Bytes(pieces.begin() + cut, pieces.end()), Bytes(want.begin() + cut, want.end()));

      Bytes opened(n);
      ASSERT_TRUE(gcm.Open(nonce.data(), aad, {want.data(), opened.data(), n}, want.data() + n));
      ASSERT_EQ(opened, text);
      Bytes buf = want;
      ASSERT_TRUE(gcm.Open(nonce.data(), aad, {buf.data(), opened.data(), cut},
                           {buf.data() + cut, buf.data() + cut, n - cut}, buf.data() + n));
      ASSERT_EQ(Bytes(opened.begin(), opened.begin() + cut), Bytes(text.begin(), text.begin() + cut));
      ASSERT_EQ(Bytes(buf.begin() + cut, buf.begin() + n), Bytes(text.begin() + cut, text.end()));

      // One flipped bit anywhere: in the tag, the text, the associated data.
      const size_t bit = rng();
      buf = want;
      buf[n + bit % 16] ^= std::byte(1 << bit % 8);
      EXPECT_FALSE(gcm.Open(nonce.data(), aad, {buf.data(), buf.data(), n}, buf.data() + n));
      if (n > 0) {
        buf = want;
        buf[bit % n] ^= std::byte(1 << bit % 8);
        EXPECT_FALSE(gcm.Open(nonce.data(), aad, {buf.data(), opened.data(), n}, buf.data() + n));
      }
      if (!aad.empty()) {
        Bytes bad_aad = aad;
        bad_aad[bit % aad.size()] ^= std::byte(1 << bit % 8);
        EXPECT_FALSE(gcm.Open(nonce.data(), bad_aad, {want.data(), opened.data(), n}, want.data() + n));
      }
    }
  }
}

// The frame AEAD picks this back end where it can: its in-place and out-of-place forms give the
// same frames as libgcrypt and refuse a bad tag. AES-192 stays on libgcrypt.
TEST(GcmVaes, FrameAead) {
  std::mt19937 rng(7);
  for (size_t key_size : {16, 24, 32}) {
    for (size_t n : {0, 1, 64, 1400, 16384 + 3}) {
      SCOPED_TRACE(::testing::Message() << "key " << key_size << " text " << n);
      const Bytes key = Random(rng, key_size), nonce = Random(rng, 12), aad = Random(rng, n % 23);
      const Bytes text = Random(rng, n);
      auto made = NewAesGcm(key);
      ASSERT_TRUE(made);
      AeadPtr aead = std::move(*made);
      Bytes buf = text;
      buf.resize(n + kTagSize);
      aead->Seal(nonce, buf, n, aad);
      Bytes out(n + kTagSize);
      aead->SealTo(nonce, text, out, aad);
      EXPECT_EQ(out, buf);
      if (key_size != 24) {
        EXPECT_EQ(buf, ReferenceSeal(key, nonce, aad, text));
      }
      Bytes opened(n);
      ASSERT_TRUE(aead->OpenTo(nonce, out, opened, aad));
      EXPECT_EQ(opened, text);
      ASSERT_TRUE(aead->Open(nonce, buf, aad));
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), text);
      out[n] ^= std::byte{0x80};
      EXPECT_FALSE(aead->OpenTo(nonce, out, opened, aad));
      EXPECT_FALSE(aead->Open(nonce, out, aad));
    }
  }
}

#undef SKIP_WITHOUT_VAES

}  // namespace
}  // namespace ferrox::common::frame
