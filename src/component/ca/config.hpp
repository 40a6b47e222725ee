// The engine's trusted roots and the completion of every TLS client configuration: root pool,
// clock, certificate pin and client certificate.
#pragma once

#include <string>
#include <string_view>

#include "component/ca/cert_pool.hpp"
#include "component/tls/config.hpp"

namespace ferrox::component::ca {

// Adds the certificates of `certificate` (PEM, or one DER certificate) to the trusted pool.
Error AddCertificate(std::string_view certificate);
// Rebuilds the trusted pool from the system roots and the embedded bundle (a new pool object).
void ResetCertificate();
// The trusted pool, built on first use.
CertPoolPtr GetCertPool();

struct Option {
  tls::ConfigPtr TLSConfig;  // completed in place; a new one when null
  std::string Fingerprint;   // SHA-256 pin of a certificate of the server's chain
  bool ZeroTrust = false;    // verify against the embedded bundle only
  std::string Certificate;   // client certificate: PEM text or a file path
  std::string PrivateKey;    // client key: PEM text or a file path
};

Result<tls::ConfigPtr> GetTLSConfig(const Option& option);

// The two switches, read from DISABLE_SYSTEM_CA and DISABLE_EMBED_CA at first use.
struct Switches {
  bool disable_system = false;
  bool disable_embed = false;
};
Switches ReadSwitches();
// Boolean environment texts: "1 t T TRUE true True" and "0 f F FALSE false False"; anything else
// (and an unset variable) is false.
bool ParseEnvBool(const char* value);

namespace detail {
// Replaces the switches and the embedded bundle until the guard ends. Tests only.
class ScopedTrustSettingsForTest {
 public:
  ScopedTrustSettingsForTest(Switches switches, std::string embedded_bundle);
  ~ScopedTrustSettingsForTest();
};
}  // namespace detail

}  // namespace ferrox::component::ca
