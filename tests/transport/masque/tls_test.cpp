// The client certificate a MASQUE client makes from its key, and the server check by public key
// alone: which chains pass, and the texts of those that do not.
#include "transport/masque/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/process_clock.hpp"
#include "support/test_ca.hpp"

namespace ferrox::transport::masque {
namespace {

namespace ca = component::ca;

ca::PKeyHandle NewEC() { return ca::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// A self-signed certificate for `key` (any type), DER.
ca::DerBytes SelfSigned(const ca::PKeyHandle& key) {
  ca::X509Handle cert = ca::AdoptX509(X509_new());
  // The encoded version counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the version, dates and key set above. The same
  // call serves the EC and the RSA keys used below.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return ca::ToDer(cert);
}

TEST(MasqueTls, ClientCertificateIsSelfSignedForADay) {
  const ca::PKeyHandle key = NewEC();
  // Read before the certificate is made, so the last checks can measure how far its start time
  // lies after this moment.
  const int64_t before = ProcessNow().Unix();
  auto der = GenerateCert(key);
  ASSERT_TRUE(der) << der.error().Message();
  auto cert = ca::ParseDer(*der);
  ASSERT_TRUE(cert);
  X509* x = cert->get();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_ext_count(x), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x), key.get()), 1);
  EXPECT_EQ(X509_verify(x, key.get()), 1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  // ASN1_TIME_diff splits the gap into whole days and leftover seconds, so both are summed: 1 day
  // and 0 seconds give 1 * 86400 + 0.
  EXPECT_EQ(days * 86400 + secs, 86400);
  ASN1_TIME* start = ASN1_TIME_set(nullptr, static_cast<time_t>(before));
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, start, X509_get0_notBefore(x)), 1);
  // Issuing may take up to five seconds after the clock was read; a negative gap would mean a
  // start time in the past.
  EXPECT_LE(days * 86400 + secs, 5);
  EXPECT_GE(days * 86400 + secs, 0);
  ASN1_TIME_free(start);
}

TEST(MasqueTls, ServerIsAcceptedByItsPublicKeyOnly) {
  const ca::PKeyHandle trusted = NewEC();
  const ca::DerBytes good = SelfSigned(trusted);
  const ca::DerBytes other = SelfSigned(NewEC());
  // The RSA size goes through a variadic argument that is read as a size_t, so a plain int literal
  // here would be undefined behaviour.
  const ca::DerBytes rsa = SelfSigned(ca::AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})));
  const std::string differs = "x509: no valid chains built: remote endpoint has a different public key than what we trust";
  const std::string algorithm = "x509: cannot verify signature: algorithm unimplemented";
  struct Case {
    // Points at the certificates above, which must outlive the table.
    std::vector<const ca::DerBytes*> chain;
    std::string err;
  } cases[] = {
      {{&good}, ""},
      {{&other}, differs},
      {{&rsa}, algorithm},
      // Every certificate presented must carry the key, not just the first.
      {{&good, &other}, differs},
      {{&other, &rsa}, differs + "\n" + algorithm},
  };
  // One verifier serves all the cases, so a verdict on one chain must not affect the next.
  const auto verify = PinnedKeyVerifier(trusted);
  for (const auto& c : cases) {
    std::vector<std::span<const std::byte>> chain;
    for (const auto* d : c.chain) chain.push_back(std::as_bytes(std::span(*d)));
    // SelfSigned puts no name into its certificates, yet the chain with only `good` passes for
    // this one: the name plays no part in the verdict. Where several certificates fail, the texts
    // are joined by a newline in chain order.
    EXPECT_EQ(verify(chain, "any.name").Message(), c.err);
  }
}

TEST(MasqueTls, PreparedSettingsCarryTheCertificateAndTheName) {
  const ca::PKeyHandle key = NewEC();
  // The second key stands for the server's and is unrelated to the client's, so mixing up the two
  // would show in the leaf check at the end.
  auto o = PrepareTlsConfig(key, NewEC(), "masque.test");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(o->server_name, "masque.test");
  EXPECT_FALSE(o->insecure);
  ASSERT_TRUE(o->verify);
  // The PEM pair loads as a key pair whose leaf carries the key.
  auto pair = ca::X509KeyPair(o->cert_chain_pem, o->key_pem);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey((*pair)->chain.front().get()), key.get()), 1);
}

}  // namespace
}  // namespace ferrox::transport::masque
