#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "component/ca/config.hpp"
#include "component/ca/file_watcher.hpp"
#include "component/ca/fingerprint.hpp"
#include "component/ca/keypair.hpp"
#include "constant/path.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace ferrox::component::ca {
namespace {

std::string Str(const Error& e) { return fmt::format("{}", e); }

// Moves the home directory, which configured file paths must lie in, for the test's lifetime.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& dir) : old_(constant::path().HomeDir()) { constant::path().SetHomeDir(dir); }
  ~ScopedHome() { constant::path().SetHomeDir(old_); }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::string old_;
};

TEST(CaFingerprint, Parsing) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string colons;
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  for (char& c : colons) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string text;
    const char* want;  // prefix of the error; null: accepted
  };
  const std::vector<Case> cases = {
      {hex, nullptr},
      {"  " + colons + " \t", nullptr},
      {colons.substr(0, 20) + " " + colons.substr(20), "fingerprint string decode error: "},
      {hex.substr(0, 62), "fingerprint string length error,need sha256 fingerprint"},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"randomized", "`fingerprint` is used"},
      {"chrome120", "fingerprint string decode error: "},
      {"Chrome", "fingerprint string decode error: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto v = NewFingerprintVerifier(tc.text, nullptr);
    if (!tc.want) {
      EXPECT_TRUE(v.has_value()) << Str(v.error());
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message().rfind(tc.want, 0), 0u) << Str(v.error());
    }
  }
  EXPECT_EQ(NewFingerprintVerifier("chrome", nullptr).error().Message(),
            "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
            "`client-fingerprint`");
  // The decoder's error stays the wrapped cause.
  EXPECT_TRUE(NewFingerprintVerifier("zz", nullptr).error().Unwrap());
}

TEST(CaFingerprint, VerifiesChains) {
  test::TestCA ca;
  auto expired = ca.IssueLeaf({.not_before = Time::FromUnix(1000000000), .not_after = Time::FromUnix(1000086400)});
  auto leaf = ca.IssueLeaf();
  std::vector<DerBytes> chain = {leaf.der, ca.Intermediate().der, ca.Root().der};
  auto pin = [](const DerBytes& der) { return *NewFingerprintVerifier(CalculateFingerprint(der), nullptr); };

  // A pinned leaf stands alone: no dates, names or signatures are checked.
  EXPECT_FALSE(pin(expired.der).Verify(std::vector<DerBytes>{expired.der}, "anything.example"));
  EXPECT_FALSE(pin(ca.Root().der).Verify(chain, "localhost"));
  EXPECT_FALSE(pin(ca.Intermediate().der).Verify(chain, "localhost"));
  EXPECT_NE(pin(ca.Root().der).Verify(chain, "elsewhere.example").Message().find("not valid for elsewhere.example"),
            std::string::npos);
  EXPECT_NE(pin(ca.Root().der).Verify(std::vector<DerBytes>{expired.der, ca.Intermediate().der, ca.Root().der},
                                      "localhost").Message().find("expired"),
            std::string::npos);
  test::TestCA other("other");
  EXPECT_EQ(pin(other.Root().der).Verify(chain, "localhost").Message(), "certificate fingerprints do not match");
  // The configuration's time source judges validity.
  auto later = *NewFingerprintVerifier(CalculateFingerprint(ca.Root().der),
                                       [] { return GetClock().Now().Add(24h * 3650); });
  EXPECT_TRUE(later.Verify(chain, "localhost"));
  // The fingerprint text itself.
  EXPECT_EQ(CalculateFingerprint(std::vector<uint8_t>{'a', 'b', 'c'}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CaTrustedPool, AddResetAndSwitches) {
  test::TestCA a("a"), b("b");
  {
    detail::ScopedTrustSettingsForTest settings({.disable_system = true, .disable_embed = false}, "");
    ResetCertificate();
    EXPECT_EQ(GetCertPool()->Len(), 0u);
    EXPECT_EQ(AddCertificate("").Message(), "certificate is empty");
    EXPECT_EQ(AddCertificate("not a certificate").Message(), "add certificate failed");
    EXPECT_FALSE(AddCertificate(a.Root().cert_pem + b.Root().cert_pem));
    EXPECT_EQ(GetCertPool()->Len(), 2u);
    std::string der(a.Intermediate().der.begin(), a.Intermediate().der.end());
    EXPECT_FALSE(AddCertificate(der));
    auto held = GetCertPool();
    EXPECT_EQ(held->Len(), 3u);
    ResetCertificate();
    EXPECT_EQ(GetCertPool()->Len(), 0u);
    EXPECT_EQ(held->Len(), 3u);  // a configuration built before the reset keeps its pool
  }
  {
    // The embedded bundle joins the pool unless its switch is on.
    detail::ScopedTrustSettingsForTest settings({.disable_system = true, .disable_embed = false}, a.Root().cert_pem);
    ResetCertificate();
    EXPECT_TRUE(GetCertPool()->Contains(a.Root().cert.get()));
  }
  {
    detail::ScopedTrustSettingsForTest settings({.disable_system = true, .disable_embed = true}, a.Root().cert_pem);
    ResetCertificate();
    EXPECT_EQ(GetCertPool()->Len(), 0u);
  }
  ResetCertificate();
}

TEST(CaTrustedPool, EnvironmentBooleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnvBool(t)) << t;
  for (const char* f : {"0", "f", "FALSE", "yes", "on", "tRUE", ""}) EXPECT_FALSE(ParseEnvBool(f)) << f;
  EXPECT_FALSE(ParseEnvBool(nullptr));
}

TEST(CaGetTLSConfig, CompletesTheConfiguration) {
  test::TestCA ca;
  auto caller = std::make_shared<tls::Config>();
  caller->server_name = "example.com";
  caller->next_protos = {"h2"};
  auto config = GetTLSConfig({.TLSConfig = caller});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->get(), caller.get());
  EXPECT_EQ(caller->server_name, "example.com");
  EXPECT_FALSE(caller->insecure_skip_verify);
  EXPECT_EQ(caller->root_cas, GetCertPool());
  EXPECT_TRUE(caller->time);
  EXPECT_FALSE(caller->verify_connection);
  EXPECT_FALSE(caller->get_client_certificate);

  auto pinned = GetTLSConfig({.Fingerprint = CalculateFingerprint(ca.Root().der)});
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE((*pinned)->insecure_skip_verify);
  ASSERT_TRUE((*pinned)->verify_connection);
  tls::ConnectionState state{.server_name = "x", .peer_certificates = {ca.IssueLeaf().der}};
  EXPECT_EQ((*pinned)->verify_connection(state).Message(), "certificate fingerprints do not match");

  EXPECT_FALSE(GetTLSConfig({.Fingerprint = "safari"}).has_value());

  auto client = ca.IssueLeaf();
  auto with_cert = GetTLSConfig({.Certificate = client.cert_pem, .PrivateKey = client.key_pem});
  ASSERT_TRUE(with_cert.has_value());
  ASSERT_TRUE((*with_cert)->get_client_certificate);
  EXPECT_EQ(X509_cmp((*with_cert)->get_client_certificate()->chain[0].get(), client.cert.get()), 0);
  auto bad = GetTLSConfig({.Certificate = "nope", .PrivateKey = "nope"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("parse certificate failed, maybe format error:", 0), 0u) << Str(bad.error());
}

TEST(CaKeyPair, RandomPairs) {
  struct Case {
    const char* type;
    int pkey_id;
    int bits;
    const char* group;
  };
  const std::vector<Case> cases = {
      {"rsa", EVP_PKEY_RSA, 2048, nullptr}, {"ed25519", EVP_PKEY_ED25519, 0, nullptr},
      {"p256", EVP_PKEY_EC, 0, "prime256v1"}, {"p384", EVP_PKEY_EC, 0, "secp384r1"},
      {"dsa", EVP_PKEY_RSA, 2048, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    auto pair = NewRandomTLSKeyPair(tc.type);
    ASSERT_TRUE(pair.has_value());
    auto kp = X509KeyPair(pair->cert_pem, pair->key_pem);
    ASSERT_TRUE(kp.has_value()) << Str(kp.error());
    EVP_PKEY* key = (*kp)->key.get();
    EXPECT_EQ(EVP_PKEY_get_base_id(key), tc.pkey_id);
    if (tc.bits) {
      EXPECT_EQ(EVP_PKEY_get_bits(key), tc.bits);
    }
    if (tc.group) {
      char name[64] = {};
      size_t len = 0;
      EVP_PKEY_get_group_name(key, name, sizeof name, &len);
      EXPECT_STREQ(name, tc.group);
    }
    X509* cert = (*kp)->chain[0].get();
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
    EXPECT_EQ(X509_get_ext_count(cert), 0);
    EXPECT_EQ(pair->fingerprint, CalculateFingerprint(ToDer(cert)));
    EXPECT_NE(pair->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    EXPECT_EQ(days, 730);
  }
}

TEST(CaKeyPair, LoaderSources) {
  // No certificate configured: a fresh self-signed RSA pair each time.
  auto first = NewTLSKeyPairLoader("", "");
  auto second = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(first.has_value() && second.has_value());
  X509* c1 = (*first)()->chain[0].get();
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c1)), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id((*first)()->key.get()), EVP_PKEY_RSA);
  EXPECT_NE(X509_cmp(c1, (*second)()->chain[0].get()), 0);

  test::TestCA ca;
  auto leaf = ca.IssueLeaf();
  auto inline_loader = NewTLSKeyPairLoader(ca.ChainPem(leaf), leaf.key_pem);
  ASSERT_TRUE(inline_loader.has_value());
  EXPECT_EQ((*inline_loader)()->chain.size(), 2u);

  auto other = ca.IssueLeaf();
  auto mismatched = NewTLSKeyPairLoader(leaf.cert_pem, other.key_pem);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().Message().find("private key does not belong to the certificate"), std::string::npos);
}

TEST(CaKeyPair, FileLoaderPicksUpReplacedFiles) {
  test::TestCA ca;
  test::TempDir dir;
  ScopedHome home(dir.Path());
  ScopedManualClock clock;
  auto a = ca.IssueLeaf({.common_name = "a"});
  auto b = ca.IssueLeaf({.common_name = "b"});
  std::string cert = dir.Write("cert.pem", a.cert_pem);
  std::string key = dir.Write("key.pem", a.key_pem);
  auto loader = NewTLSKeyPairLoader(cert, key);
  ASSERT_TRUE(loader.has_value()) << Str(loader.error());
  auto serving = [&](const test::IssuedCert& want) { return X509_cmp((*loader)()->chain[0].get(), want.cert.get()) == 0; };
  EXPECT_TRUE(serving(a));

  // The watcher's settle wait, in place (a change seen) and then ended on the clock.
  auto settle = [&] {
    EXPECT_TRUE(ferrox::testing::WaitFor([&] { return clock->Pending() == 1; }));
    clock->Advance(FileWatcher::kDefaultSettle);
  };
  // The key comes while the certificate's settle wait is in place: the watcher waits once more,
  // then reloads the pair.
  auto replace_key_and_settle = [&](const std::string& key_pem) {
    settle();
    dir.Write("key.pem", key_pem);
    settle();
  };
  dir.Write("cert.pem", b.cert_pem);
  replace_key_and_settle(b.key_pem);
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return serving(b); }));

  // Garbage keeps the pair in use (its reload follows the clock's move at once); a later good pair
  // is taken again.
  dir.Write("cert.pem", "garbage");
  replace_key_and_settle("garbage");
  EXPECT_TRUE(ferrox::testing::Never([&] { return !serving(b); }));
  dir.Write("cert.pem", a.cert_pem);
  replace_key_and_settle(a.key_pem);
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return serving(a); }));

  auto missing = NewTLSKeyPairLoader(dir.Path() + "/none.pem", key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("parse certificate failed, maybe format error:", 0), 0u);
  EXPECT_NE(missing.error().Message().find("or path error: open " + dir.Path() + "/none.pem"), std::string::npos)
      << Str(missing.error());
}

// Changes are reported once they have settled on the clock, as one call for a burst; a gone
// watcher reports nothing more.
TEST(CaFileWatcher, ReportsSettledChangesOnce) {
  ScopedManualClock clock;
  test::TempDir dir;
  std::atomic<int> calls{0};
  auto w = FileWatcher::Start({dir.Path() + "/cert.pem", dir.Path() + "/key.pem"}, [&] { ++calls; }, 1s);
  ASSERT_TRUE(w.has_value()) << Str(w.error());
  auto settling = [&] {  // bounded: the watcher has seen a change and waits for quiet
    ferrox::testing::WaitFor([&] { return clock->Pending() != 0; }, 2s);
    return clock->Pending() == 1;
  };
  dir.Write("other.pem", "x");
  EXPECT_TRUE(ferrox::testing::Never([&] { return clock->Pending() != 0; })) << "a file nobody watches";

  dir.Write("cert.pem", "a");
  dir.Write("key.pem", "b");
  ASSERT_TRUE(settling());
  clock->Advance(999ms);
  // Still waiting for quiet: the report comes only after the wait.
  EXPECT_EQ(clock->Pending(), 1u);
  EXPECT_EQ(calls.load(), 0);
  // The second write may have restarted the wait once.
  for (int round = 0; round < 2 && calls.load() == 0; ++round) {
    clock->Advance(1s);
    ferrox::testing::WaitFor([&] { return calls.load() != 0 || clock->Pending() != 0; }, 2s);
  }
  EXPECT_EQ(calls.load(), 1);

  dir.Write("cert.pem", "c");
  ASSERT_TRUE(settling());
  w->reset();
  clock->Advance(1s);
  EXPECT_TRUE(ferrox::testing::Never([&] { return calls.load() != 1; }));
}

TEST(CaKeyPair, LoadCertificates) {
  test::TestCA ca;
  test::TempDir dir;
  ScopedHome home(dir.Path());
  auto inline_pool = LoadCertificates(ca.Root().cert_pem + ca.Intermediate().cert_pem);
  ASSERT_TRUE(inline_pool.has_value());
  EXPECT_EQ((*inline_pool)->Len(), 2u);
  auto file_pool = LoadCertificates(dir.Write("ca.pem", ca.Root().cert_pem));
  ASSERT_TRUE(file_pool.has_value());
  EXPECT_EQ((*file_pool)->Len(), 1u);

  std::string empty_file = dir.Write("empty.pem", "no certificates here");
  auto empty = LoadCertificates(empty_file);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message().rfind(fmt::format(
                "parse certificate failed, maybe format error:invalid certificate: {}, or path error: ", empty_file), 0),
            0u)
      << Str(empty.error());
  auto missing = LoadCertificates(dir.Path() + "/missing.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos) << Str(missing.error());
}

TEST(CaKeyPair, FilePathsMustLieInTheHomeDirectory) {
  if (constant::path().AllowUnsafePath() || constant::path().SafePaths().size() > 1) {
    GTEST_SKIP() << "SKIP_SAFE_PATH_CHECK or SAFE_PATHS set in the environment";
  }
  test::TestCA ca;
  test::TempDir dir, elsewhere;
  ScopedHome home(dir.Path());
  auto leaf = ca.IssueLeaf();
  std::filesystem::create_directory(dir.Path() + "/sub");
  dir.Write("cert.pem", leaf.cert_pem);
  dir.Write("sub/key.pem", leaf.key_pem);
  dir.Write("ca.pem", ca.Root().cert_pem);
  // Valid files outside: only the path rule can refuse them.
  std::string out_cert = elsewhere.Write("cert.pem", leaf.cert_pem);
  std::string out_key = elsewhere.Write("key.pem", leaf.key_pem);
  std::string out_ca = elsewhere.Write("ca.pem", ca.Root().cert_pem);
  std::string escaping = "../" + std::filesystem::path(elsewhere.Path()).filename().string() + "/cert.pem";

  auto not_safe = [&](const std::string& path) {
    return fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", path,
                       dir.Path());
  };
  auto combined = [](const std::string& format_err, const std::string& path_err) {
    return fmt::format("parse certificate failed, maybe format error:{}, or path error: {}", format_err, path_err);
  };
  const std::string no_pem = "tls: no PEM block in the certificate";

  struct Case {
    std::string cert, key;
    std::string refused;  // the whole error text; empty: loads
  };
  const Case cases[] = {
      {"cert.pem", "sub/key.pem", ""},  // relative: under the home directory
      {dir.Path() + "/cert.pem", "sub/../sub/key.pem", ""},
      {out_cert, out_key, combined(no_pem, not_safe(out_cert))},  // the certificate is reported first
      {"cert.pem", out_key, combined(no_pem, not_safe(out_key))},
      {escaping, "sub/key.pem", combined(no_pem, not_safe(out_cert))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    auto loader = NewTLSKeyPairLoader(c.cert, c.key);
    if (c.refused.empty()) {
      ASSERT_TRUE(loader.has_value()) << Str(loader.error());
      EXPECT_EQ(X509_cmp((*loader)()->chain[0].get(), leaf.cert.get()), 0);
    } else {
      ASSERT_FALSE(loader.has_value());
      EXPECT_EQ(loader.error().Message(), c.refused);
      const auto* payload = loader.error().Payload<constant::NotSafePath>();
      ASSERT_NE(payload, nullptr);
      EXPECT_EQ(payload->Path, c.refused.find(out_key) != std::string::npos ? out_key : out_cert);
    }
  }

  auto pool = LoadCertificates("ca.pem");
  ASSERT_TRUE(pool.has_value()) << Str(pool.error());
  EXPECT_EQ((*pool)->Len(), 1u);
  auto refused = LoadCertificates(out_ca);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), combined("invalid certificate: " + out_ca, not_safe(out_ca)));
}

}  // namespace
}  // namespace ferrox::component::ca
