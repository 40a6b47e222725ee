#include "component/tls/openssl_gcm.hpp"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ferrox::component::tls {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Filled(size_t n, unsigned char seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
  return b;
}

struct Sealed {
  Bytes text;
  Bytes tag;
};

// One message the way OpenSSL's TLS 1.3 record layer seals it: the key once, then per message the
// nonce, the additional data and the text in one call each, the final call and the tag.
Sealed Seal(EVP_CIPHER* cipher, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& text) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Sealed out{Bytes(text.size()), Bytes(16)};
  int n = 0, f = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
  EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, -1), 1);
  EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.text.data(), &n, text.data(), static_cast<int>(text.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.text.data() + n, &f), 1);
  EXPECT_EQ(static_cast<size_t>(n + f), text.size());
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.tag.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Opens in place, as the record layer does; false when the tag does not match.
bool Open(EVP_CIPHER* cipher, const Bytes& key, const Bytes& nonce, const Bytes& aad, Sealed& msg) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, f = 0;
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, 0) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, msg.tag.data()) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, msg.text.data(), &n, msg.text.data(), static_cast<int>(msg.text.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, msg.text.data() + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string ProviderOf(const EVP_CIPHER* c) { return OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(c)); }

// The TLS contexts' AES-GCM is ours and seals and opens exactly as OpenSSL's own, for both key
// sizes and record sizes from empty to over one record; a changed byte fails to open. Fetches that
// ask for nothing keep OpenSSL's.
TEST(OpenSslGcm, SealsAndOpensAsOpenSslDoes) {
  const char* query = GcmPropertyQuery();
  if (query == nullptr) GTEST_SKIP() << "this processor lacks the instructions our GCM needs";
  for (const char* name : {"AES-128-GCM", "AES-256-GCM"}) {
    EVP_CIPHER* ours = EVP_CIPHER_fetch(nullptr, name, query);
    EVP_CIPHER* theirs = EVP_CIPHER_fetch(nullptr, name, "provider=default");
    EVP_CIPHER* plain = EVP_CIPHER_fetch(nullptr, name, nullptr);
    ASSERT_TRUE(ours && theirs && plain);
    EXPECT_EQ(ProviderOf(ours), "ferrox-gcm");
    EXPECT_EQ(ProviderOf(plain), "default");
    const Bytes key = Filled(EVP_CIPHER_get_key_length(ours), 1);
    for (size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{300}, size_t{16385}}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(size));
      const Bytes nonce = Filled(12, static_cast<unsigned char>(size)), aad = Filled(5, 9), text = Filled(size, 3);
      Sealed a = Seal(ours, key, nonce, aad, text), b = Seal(theirs, key, nonce, aad, text);
      EXPECT_EQ(a.text, b.text);
      EXPECT_EQ(a.tag, b.tag);
      ASSERT_TRUE(Open(ours, key, nonce, aad, b));
      EXPECT_EQ(b.text, text);
      a.tag[size % 16] ^= 1;
      EXPECT_FALSE(Open(ours, key, nonce, aad, a));
    }
    EVP_CIPHER_free(ours);
    EVP_CIPHER_free(theirs);
    EVP_CIPHER_free(plain);
  }
}

}  // namespace
}  // namespace ferrox::component::tls
