/*
 * Feeds DecryptConfig one config in its accepted forms (plain, several base64 alphabets, a
 * substituted alphabet, and AES-128-CBC raw or in base64) and expects the same text back. Encrypt
 * builds the ciphertext with OpenSSL, and KeySetting provides key and IV through environment
 * variables, without which the AES step is skipped. Input that fits no form comes back unchanged.
 */
#include "common/convert/decrypt.hpp"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/convert/base64.hpp"

namespace ferrox::common::convert {
namespace {

const std::string kConfig = "mixed-port: 7890\nallow-lan: false\nmode: rule\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff";
constexpr const char* kIVHex = "0f0e0d0c0b0a09080706050403020100";

// With pad off, plain must be a multiple of 16 bytes, because OpenSSL's final step fails on a
// partial block.
std::string Encrypt(std::string_view plain, bool pad = true) {
  auto hex = [](const char* h) {
    std::string out;
    // Two hex digits make one byte, so 32 digits give the 16 bytes of an AES-128 key or IV.
    for (size_t i = 0; i < 32; i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
  };
  std::string key = hex(kKeyHex), iv = hex(kIVHex);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                     reinterpret_cast<const uint8_t*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough; the resize below
  // cuts to the real length.
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n, reinterpret_cast<const uint8_t*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Holds the key settings for one scope. The environment is shared by the whole process, so the
// destructor clears it for later tests, including the mask that a test may set itself.
class KeySetting {
 public:
  KeySetting(const char* key, const char* iv) {
    setenv(kAESKeyEnv, key, 1);
    setenv(kAESIVEnv, iv, 1);
  }
  ~KeySetting() {
    unsetenv(kAESKeyEnv);
    unsetenv(kAESIVEnv);
    unsetenv(kAESMaskEnv);
  }
};

TEST(DecryptConfig, PlainForms) {
  EXPECT_EQ(DecryptConfig(""), "");
  EXPECT_EQ(DecryptConfig(kConfig), kConfig);
  EXPECT_EQ(DecryptConfig("mode: rule"), "mode: rule");  // 10 bytes, no quick marker, still valid
  const std::string json = R"({"a": 1})";
  EXPECT_EQ(DecryptConfig(json), json);
  // Puts the marker behind 600 bytes of comment, beyond the start of the text.
  std::string late = std::string(600, '#') + "\nproxies: []\n";
  EXPECT_EQ(DecryptConfig(late), late);
  std::string wrapped = Base64Encode(kConfig, Base64Alphabet::kStd);
  // Breaks the text into lines of 76 characters; the step is 78 because each inserted line end
  // adds two.
  for (size_t at = 76; at < wrapped.size(); at += 78) wrapped.insert(at, "\r\n");
  for (const std::string& form : {Base64Encode(kConfig, Base64Alphabet::kStd), wrapped,
                                  Base64Encode(kConfig, Base64Alphabet::kURL), Base64Encode(kConfig, Base64Alphabet::kRawStd)})
    EXPECT_EQ(DecryptConfig(form), kConfig) << form;
  // This is valid base64, but the decoded text has no config marker, so the input is returned as
  // it was.
  std::string no_markers = Base64Encode("just some words here", Base64Alphabet::kStd);
  EXPECT_EQ(DecryptConfig(no_markers), no_markers);
}

TEST(DecryptConfig, SubstitutedAlphabet) {
  std::string_view std_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string_view sub = ObfuscatedAlphabet();
  ASSERT_EQ(sub.size(), 64u);
  // All 64 characters must differ, or the substitution could not be reversed.
  ASSERT_EQ(std::set<char>(sub.begin(), sub.end()).size(), 64u);
  std::string packed = Base64Encode(kConfig, Base64Alphabet::kStd);
  // Swaps each character for the one at the same index; "=" is not in the list and stays.
  for (char& c : packed)
    if (size_t i = std_chars.find(c); i != std::string_view::npos) c = sub[i];
  EXPECT_EQ(DecryptConfig(packed), kConfig);
  packed.insert(30, "\n");
  EXPECT_EQ(DecryptConfig(packed), kConfig);
}

TEST(DecryptConfig, AESFormNeedsTheKeySetting) {
  std::string cipher = Encrypt(kConfig);
  std::string b64 = Base64Encode(cipher, Base64Alphabet::kStd);
  EXPECT_EQ(DecryptConfig(b64), b64);  // no key configured: the step is skipped
  {
    KeySetting setting(kKeyHex, kIVHex);
    EXPECT_EQ(DecryptConfig(b64), kConfig);
    EXPECT_EQ(DecryptConfig(cipher), kConfig);
    // Here the plaintext is itself base64, so it has to be decoded once more after decryption.
    EXPECT_EQ(DecryptConfig(Base64Encode(Encrypt(Base64Encode(kConfig, Base64Alphabet::kStd)), Base64Alphabet::kStd)),
              kConfig);
    // A last byte that is no padding value leaves the whole plaintext.
    std::string unpadded = kConfig.substr(0, 64);
    // 64 bytes are four whole blocks, so no padding is needed. The byte 'x' is 120, above the
    // largest padding value of 16.
    unpadded.back() = 'x';
    EXPECT_EQ(DecryptConfig(Encrypt(unpadded, false)), unpadded);
  }
  {
    // Masked pieces: each 4-byte piece XOR the mask gives the key.
    KeySetting setting("01102332455467768998abbacddceffe", "0ebd2bedc9df4323d2a13fb67e8e0aa9");
    // For the first key piece, 01102332 XOR 01010101 gives 00112233, the start of kKeyHex.
    setenv(kAESMaskEnv, "01010101", 1);
    EXPECT_EQ(DecryptConfig(b64), kConfig);
  }
  // The first piece has 2 bytes instead of 4, so no key is assembled.
  EXPECT_FALSE(assembleParts({"0011", "22334455", "66778899", "aabbccdd"}, {}));
  // Five bytes are not a whole number of 16-byte blocks.
  EXPECT_FALSE(aesDecryptCBC("short", std::vector<uint8_t>(16), std::vector<uint8_t>(16)));
}

}  // namespace
}  // namespace ferrox::common::convert
