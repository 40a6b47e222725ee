// Packet protection as the system's crypto beneath ngtcp2 gives it (GnuTLS, or our own engine's
// primitives where the build has no GnuTLS), against the published QUIC version 1 examples: the
// header masks of packets protected with keys derived from their secrets, and AEAD seals that
// open again and refuse a changed byte.
#include <gtest/gtest.h>

#include <ngtcp2/ngtcp2_crypto.h>

#include "component/tls/engine/crypto.hpp"
#include "support/hex_bytes.hpp"
#include "transport/quic/tls_backend.hpp"

namespace ferrox::transport::quic {
namespace {

namespace eng = component::tls::engine;

// Feeds fixed vectors through the crypto contexts that SuiteCryptoCtx fills in and compares the
// results as hex text. One test goes from a traffic secret to a header protection key and then to
// a mask; the other seals, opens, and tries to open a damaged copy. Both get their cipher
// descriptions from CtxOf, and the per-key contexts they set up must be released by the test
// itself.
eng::Bytes Hex(std::string_view hex) {
  const auto b = test::HexBytes(hex);
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  return eng::Bytes(p, p + b.size());
}

std::string Text(eng::ByteView bytes) { return test::HexText(std::as_bytes(bytes)); }

// Turns a suite number into the ngtcp2 description of its algorithms. An unknown suite fails the
// test but still returns a zeroed context, since gtest's ASSERT macros cannot be used in a
// function that returns a value.
ngtcp2_crypto_ctx CtxOf(uint16_t suite_id) {
  ngtcp2_crypto_ctx ctx{};
  const eng::CipherSuite* suite = eng::FindSuite(suite_id);
  EXPECT_NE(suite, nullptr);
  EXPECT_TRUE(suite && SuiteCryptoCtx(*suite, ctx));
  return ctx;
}

TEST(QuicPacketProtection, HeaderMaskFromTheTrafficSecret) {
  struct Case {
    const char* what;
    uint16_t suite;
    const char* secret;
    const char* sample;
    const char* mask;
  };
  const Case cases[] = {
      {"client Initial", eng::kAes128GcmSha256, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {"server Initial", eng::kAes128GcmSha256, "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},
      {"ChaCha20 short header", eng::kChaCha20Poly1305Sha256,
       "9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b", "5e5cd55c41f69080575d7999c25a5bfb",
       "aefefe7d03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const eng::CipherSuite& suite = *eng::FindSuite(c.suite);
    const ngtcp2_crypto_ctx ctx = CtxOf(c.suite);
    // The header key is as long as the suite's own key, 16 bytes for AES-128 and 32 for ChaCha20,
    // and is expanded from the secret with an empty context. A different label or length would
    // give another key and so another mask.
    const eng::Bytes hp_key = eng::HkdfExpandLabel(suite.hash, Hex(c.secret), "quic hp", {}, suite.key_size);
    ngtcp2_crypto_cipher_ctx hp{};
    ASSERT_TRUE(InitHeaderProtection(hp, ctx.hp, hp_key));
    // The buffer has the length of the sample, 16 bytes, but just the first NGTCP2_HP_MASKLEN (5)
    // are compared, which is why the expected masks have ten hex digits.
    std::array<uint8_t, NGTCP2_HP_SAMPLELEN> mask{};
    ASSERT_EQ(ngtcp2_crypto_hp_mask(mask.data(), &ctx.hp, &hp, Hex(c.sample).data()), 0);
    EXPECT_EQ(Text({mask.data(), NGTCP2_HP_MASKLEN}), c.mask);
    FreeHeaderProtection(hp);
  }
}

TEST(QuicPacketProtection, AeadSealsOpensAndRefusesAChangedByte) {
  struct Case {
    const char* what;
    uint16_t suite;
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plaintext;
    const char* sealed;
  };
  const Case cases[] = {
      // A Retry's integrity tag: nothing sealed, the pseudo-packet authenticated.
      {"AES-128-GCM Retry tag", eng::kAes128GcmSha256, "be0c690b9f66575a1d766b54e368c84e", "461599d35d632bf2239825bb",
       "088394c8f03e515708ff000000010008f067a5502a4262b5746f6b656e", "", "04a265ba2eff4d829058fb3f0f2496ba"},
      {"ChaCha20-Poly1305 short packet", eng::kChaCha20Poly1305Sha256,
       "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8", "e0459b3474bdd0e46d417eb0", "4200bff4",
       "01", "655e5cd55c41f69080575d7999c25a5bfb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ngtcp2_crypto_ctx ctx = CtxOf(c.suite);
    const eng::Bytes key = Hex(c.key), nonce = Hex(c.nonce), aad = Hex(c.aad), plain = Hex(c.plaintext);
    ngtcp2_crypto_aead_ctx seal{}, open{};
    ASSERT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&seal, &ctx.aead, key.data(), nonce.size()), 0);
    ASSERT_EQ(ngtcp2_crypto_aead_ctx_decrypt_init(&open, &ctx.aead, key.data(), nonce.size()), 0);
    // Room for the ciphertext plus the authentication tag that follows it. The Retry row gives 0 +
    // 16 = 16 bytes and the ChaCha20 row 1 + 16 = 17, matching 32 and 34 hex digits in the table.
    // The whole buffer is compared, so a wrong overhead shows up too.
    eng::Bytes sealed(plain.size() + ctx.aead.max_overhead);
    ASSERT_EQ(ngtcp2_crypto_encrypt(sealed.data(), &ctx.aead, &seal, plain.data(), plain.size(), nonce.data(),
                                    nonce.size(), aad.data(), aad.size()),
              0);
    EXPECT_EQ(Text(sealed), c.sealed);
    eng::Bytes opened(plain.size());
    EXPECT_EQ(ngtcp2_crypto_decrypt(opened.data(), &ctx.aead, &open, sealed.data(), sealed.size(), nonce.data(),
                                    nonce.size(), aad.data(), aad.size()),
              0);
    EXPECT_EQ(opened, plain);
    // Flips the lowest bit of the last byte, which belongs to the tag: ba becomes bb in the first
    // row and fb becomes fa in the second. Key, nonce and associated data stay as they were, so
    // the refusal below can come from this change alone.
    sealed.back() ^= 1;
    EXPECT_NE(ngtcp2_crypto_decrypt(opened.data(), &ctx.aead, &open, sealed.data(), sealed.size(), nonce.data(),
                                    nonce.size(), aad.data(), aad.size()),
              0);
    ngtcp2_crypto_aead_ctx_free(&seal);
    ngtcp2_crypto_aead_ctx_free(&open);
  }
}

}  // namespace
}  // namespace ferrox::transport::quic
