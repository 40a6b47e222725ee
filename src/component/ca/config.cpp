#include "component/ca/config.hpp"

#include <cstdlib>

#include "base/process_clock.hpp"
#include "component/ca/fingerprint.hpp"
#include "component/ca/keypair.hpp"
#include "component/ca/system_roots.hpp"

namespace ferrox::component::ca {

CertPoolPtr SystemRoots() {
  static const CertPoolPtr roots = [] {
    auto loaded = LoadSystemRoots();
    return loaded ? *loaded : CertPool::New();
  }();
  return roots;
}

extern const std::string_view kEmbeddedBundle;

namespace {

struct TrustSettings {
  Switches switches;
  std::string bundle;
};

const TrustSettings& ProcessSettings() {
  static const TrustSettings settings{ReadSwitches(), std::string(kEmbeddedBundle)};
  return settings;
}

const TrustSettings* g_test_settings = nullptr;

const TrustSettings& Settings() { return g_test_settings ? *g_test_settings : ProcessSettings(); }

std::mutex g_pool_mu;
CertPoolPtr g_pool;  // guarded by g_pool_mu

void BuildPoolLocked() {
  const TrustSettings& s = Settings();
  CertPoolPtr pool;
  if (!s.switches.disable_system) {
    if (auto system = LoadSystemRoots()) pool = std::move(*system);
  }
  if (!pool) pool = CertPool::New();
  if (!s.switches.disable_embed) pool->AppendCertsFromPEM(s.bundle);
  g_pool = std::move(pool);
}

CertPoolPtr ZeroTrustPool() {
  // Computed once; later callers wait for the first computation.
  static const CertPoolPtr pool = []() -> CertPoolPtr {
    if (kEmbeddedBundle.empty()) return nullptr;
    auto p = CertPool::New();
    return p->AppendCertsFromPEM(kEmbeddedBundle) ? p : nullptr;
  }();
  return pool;
}

}  // namespace

bool ParseEnvBool(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

Switches ReadSwitches() {
  // On Linux nothing forces the system roots off; the embedded bundle only adds to them.
  return Switches{ParseEnvBool(std::getenv("DISABLE_SYSTEM_CA")), ParseEnvBool(std::getenv("DISABLE_EMBED_CA"))};
}

Error AddCertificate(std::string_view certificate) {
  if (certificate.empty()) return Error::New("certificate is empty");
  std::lock_guard lock(g_pool_mu);
  if (!g_pool) BuildPoolLocked();
  if (g_pool->AppendCertsFromPEM(certificate)) return {};
  auto cert = ParseDer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(certificate.data()),
                                                certificate.size()));
  if (!cert) return Error::New("add certificate failed");
  g_pool->AddCert(*cert);
  return {};
}

void ResetCertificate() {
  // The pool is built when something first verifies or adds a certificate: parsing the system
  // roots takes tens of milliseconds and about a megabyte, which an engine that never checks a
  // certificate need not spend on every configuration it applies.
  std::lock_guard lock(g_pool_mu);
  g_pool.reset();
}

CertPoolPtr GetCertPool() {
  std::lock_guard lock(g_pool_mu);
  if (!g_pool) BuildPoolLocked();
  return g_pool;
}

Result<tls::ConfigPtr> GetTLSConfig(const Option& option) {
  tls::ConfigPtr config = option.TLSConfig ? option.TLSConfig : std::make_shared<tls::Config>();
  config->time = ferrox::ProcessNow;
  // With no zero-trust pool the configuration keeps no pool, and the system roots apply.
  config->root_cas = option.ZeroTrust ? ZeroTrustPool() : GetCertPool();

  if (!option.Fingerprint.empty()) {
    FingerprintVerifier verifier = TRY(NewFingerprintVerifier(option.Fingerprint, config->time));
    // The pin decides alone, and it holds whether or not the caller asked to skip verification.
    config->verify_connection = [verifier = std::move(verifier)](const tls::ConnectionState& state) {
      return verifier.Verify(state.peer_certificates, state.server_name);
    };
    config->insecure_skip_verify = true;
  }

  if (!option.Certificate.empty() || !option.PrivateKey.empty()) {
    KeyPairLoader loader = TRY(NewTLSKeyPairLoader(option.Certificate, option.PrivateKey));
    config->get_client_certificate = std::move(loader);
  }
  return config;
}

// Test hooks: a build without the tests leaves them out (FERROX_NO_TEST_SEAMS).
#ifndef FERROX_NO_TEST_SEAMS
namespace detail {

ScopedTrustSettingsForTest::ScopedTrustSettingsForTest(Switches switches, std::string embedded_bundle) {
  g_test_settings = new TrustSettings{switches, std::move(embedded_bundle)};
}

ScopedTrustSettingsForTest::~ScopedTrustSettingsForTest() {
  delete g_test_settings;
  g_test_settings = nullptr;
}

}  // namespace detail
#endif  // FERROX_NO_TEST_SEAMS

}  // namespace ferrox::component::ca
