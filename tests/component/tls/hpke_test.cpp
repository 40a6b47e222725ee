// HPKE base mode against published test vectors (X25519 with HKDF-SHA256, both AEAD families),
// and what the recipient must refuse.
#include "component/tls/engine/hpke.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"

namespace ferrox::component::tls::engine::hpke {
namespace {

// The decoded buffer is a local, so its bytes are copied into the result before it goes away.
Bytes Hex(std::string_view hex) {
  auto b = test::HexBytes(hex);
  return Bytes(reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size());
}

std::string ToHex(ByteView b) { return test::HexText(std::as_bytes(b)); }

// One sealed message. `seq` is its position in the context, starting at 0; entries must be listed
// in ascending order, because the test can only move its contexts forward.
struct Encryption {
  uint64_t seq;
  std::string_view aad, ciphertext;
};
// One exported secret. The context is hex, so "" is an empty context while "00" is a single zero
// byte, and the two give different values.
struct Export {
  std::string_view context, value;
};
// One published case, with all byte values as hex text. The suffix _e marks the sender's ephemeral
// pair and _r the recipient's; each ikm is the input from which DeriveKeyPair must reproduce the
// sk and pk beside it.
struct Vector {
  std::string_view name;
  Suite suite;
  std::string_view info, ikm_e, sk_e, pk_e, ikm_r, sk_r, pk_r;
  std::vector<Encryption> encryptions;  // plaintext "Beauty is truth, truth beauty", aad "Count-<seq>"
  std::vector<Export> exports;          // 32 bytes each
};

// Built on the first call and kept for the whole run. The string_view members point at string
// literals, so they stay valid as well.
const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> v = {
      {"DHKEM(X25519) HKDF-SHA256 AES-128-GCM",
       {kKdfHkdfSha256, kAeadAes128Gcm},
       "4f6465206f6e2061204772656369616e2055726e",
       "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234",
       "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736",
       "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431",
       "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037",
       "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8",
       "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d",
       {{0, "436f756e742d30", "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
        {1, "436f756e742d31", "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"}},
       {{"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
        {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
        {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"}}},
      {"DHKEM(X25519) HKDF-SHA256 ChaCha20-Poly1305",
       {kKdfHkdfSha256, kAeadChaCha20Poly1305},
       "4f6465206f6e2061204772656369616e2055726e",
       "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
       "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600",
       "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
       "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
       "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
       "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
       {{0, "436f756e742d30", "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"}},
       {}},
  };
  return v;
}

// 29 bytes, sealed for every vector. The expected ciphertexts are 45 bytes long because the
// 16-byte AEAD tag follows the encrypted text.
const Bytes kPlaintext = Hex("4265617574792069732074727574682c20747275746820626561757479");

// Checks each stage against the published values before the next one builds on it: key derivation,
// the encapsulated key, the ciphertexts, then the exports. The recipient is set up from the
// sender's own output, so both directions are covered.
TEST(Hpke, PublishedVectors) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    auto eph = DeriveKeyPair(Hex(v.ikm_e));
    auto rec = DeriveKeyPair(Hex(v.ikm_r));
    ASSERT_TRUE(eph && rec);
    EXPECT_EQ(ToHex(eph->private_key), v.sk_e);
    EXPECT_EQ(ToHex(eph->public_key), v.pk_e);
    EXPECT_EQ(ToHex(rec->private_key), v.sk_r);
    EXPECT_EQ(ToHex(rec->public_key), v.pk_r);

    // Passing the derived ephemeral pair fixes the one random input of the setup; with a fresh
    // pair neither enc nor the ciphertexts could match the vector.
    auto sender = SetupBaseS(v.suite, rec->public_key, Hex(v.info), &*eph);
    ASSERT_TRUE(sender) << sender.error().Message();
    EXPECT_EQ(ToHex(sender->enc), v.pk_e) << "enc is the ephemeral public key";
    auto recipient = SetupBaseR(v.suite, sender->enc, rec->private_key, Hex(v.info));
    ASSERT_TRUE(recipient) << recipient.error().Message();
    // Counts the messages both contexts have handled, mirroring the sequence number each keeps
    // internally.
    uint64_t seq = 0;
    for (const auto& e : v.encryptions) {
      SCOPED_TRACE(e.seq);
      // Messages are sealed in order: skip to the vector's sequence number.
      for (; seq < e.seq; ++seq) {
        // The skipped message is opened too, so that the recipient's sequence number keeps step
        // with the sender's. With seq 0 and 1 listed back to back this loop has nothing to skip.
        auto c = sender->context.Seal(Hex(e.aad), kPlaintext);
        ASSERT_TRUE(c && recipient->Open(Hex(e.aad), *c));
      }
      auto ct = sender->context.Seal(Hex(e.aad), kPlaintext);
      ASSERT_TRUE(ct);
      EXPECT_EQ(ToHex(*ct), e.ciphertext);
      auto pt = recipient->Open(Hex(e.aad), *ct);
      ASSERT_TRUE(pt) << pt.error().Message();
      EXPECT_EQ(*pt, kPlaintext);
      ++seq;
    }
    for (const auto& x : v.exports) {
      // Both ends must export the same value, although messages have already passed through the
      // contexts: exporting does not depend on the sequence number.
      EXPECT_EQ(ToHex(sender->context.Export(Hex(x.context), 32)), x.value) << x.context;
      EXPECT_EQ(ToHex(recipient->Export(Hex(x.context), 32)), x.value) << x.context;
    }
  }
}

// The keys are random here, so there are no fixed outputs to compare; the test relies on the two
// sides agreeing, and on every altered input failing to open.
TEST(Hpke, AllSuitesRoundTripAndRecipientRefusesWhatItMust) {
  for (uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    const Suite suite{kKdfHkdfSha256, aead};
    auto rec = GenerateKeyPair();
    ASSERT_TRUE(rec);
    const ByteView info = View("tls ech");
    auto sender = SetupBaseS(suite, rec->public_key, info);
    ASSERT_TRUE(sender);
    // Both messages are sealed before any recipient exists, under sequence numbers 0 and 1. Each
    // recipient set up below from the same enc starts at 0.
    auto first = sender->context.Seal(View("aad"), View("first"));
    auto second = sender->context.Seal(View("aad"), View("second"));
    ASSERT_TRUE(first && second);

    // Another info, another key, another AEAD: nothing opens.
    auto other_info = SetupBaseR(suite, sender->enc, rec->private_key, View("other"));
    // Setup succeeds even with the wrong info, which only feeds the key derivation. The mismatch
    // shows up when the tag fails to verify.
    ASSERT_TRUE(other_info);
    EXPECT_FALSE(other_info->Open(View("aad"), *first));
    auto other_key = GenerateKeyPair();
    auto wrong_key = SetupBaseR(suite, sender->enc, other_key->private_key, info);
    // Any 32-byte X25519 private key yields some shared secret, so a wrong one is likewise noticed
    // only on opening.
    ASSERT_TRUE(wrong_key);
    EXPECT_FALSE(wrong_key->Open(View("aad"), *first));

    auto recipient = SetupBaseR(suite, sender->enc, rec->private_key, info);
    ASSERT_TRUE(recipient);
    EXPECT_FALSE(recipient->Open(View("aad"), *second)) << "the second message under the first nonce";
    Bytes flipped = *first;
    // One flipped ciphertext bit must break the tag; the next check leaves the ciphertext intact
    // and changes only the case of the associated data.
    flipped[0] ^= 1;
    EXPECT_FALSE(recipient->Open(View("aad"), flipped));
    EXPECT_FALSE(recipient->Open(View("AAD"), *first));
    // Failed opens do not move the recipient on.
    auto opened = recipient->Open(View("aad"), *first);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Bytes(View("first").begin(), View("first").end()));
    // The same ciphertext that was refused above opens now, because opening the first message
    // moved the recipient to sequence number 1.
    EXPECT_TRUE(recipient->Open(View("aad"), *second));
    // 48 bytes is more than one 32-byte SHA-256 block, so the export has to expand over two
    // blocks.
    EXPECT_EQ(sender->context.Export(View("x"), 48), recipient->Export(View("x"), 48));
  }
}

TEST(Hpke, RefusesBadKeysAndSuites) {
  auto rec = GenerateKeyPair();
  ASSERT_TRUE(rec);
  // The public key is valid in these two calls, so only the suite can be the cause of the refusal.
  EXPECT_FALSE(SetupBaseS({kKdfHkdfSha256, 0x0004}, rec->public_key, {})) << "unknown AEAD";
  EXPECT_FALSE(SetupBaseS({0x0002, kAeadAes128Gcm}, rec->public_key, {})) << "HKDF-SHA384 is not built";
  EXPECT_FALSE(SetupBaseS({}, Bytes(31, 1), {})) << "short public key";
  // A small-order point (here zero) gives the all-zero DH result.
  EXPECT_FALSE(SetupBaseS({}, Bytes(32, 0), {}));
  // The recipient needs the same check, as enc comes from the peer and a zero point would make the
  // DH result known to everyone.
  EXPECT_FALSE(SetupBaseR({}, Bytes(32, 0), rec->private_key, {}));
  // Here the encapsulated key is well formed and the private key is 16 bytes instead of 32.
  EXPECT_FALSE(SetupBaseR({}, rec->public_key, Bytes(16, 1), {}));
}

}  // namespace
}  // namespace ferrox::component::tls::engine::hpke
