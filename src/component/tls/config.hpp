// The settings of one side of TLS connections. A Config is shared by every stream built from it
// and must not change after its first handshake (its OpenSSL context is built once and cached).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_clock.hpp"
#include "component/ca/keypair.hpp"
#include "component/ca/verify.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace ferrox::component::tls {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

enum class ClientAuthType {
  kNoClientCert,
  kRequestClientCert,           // asked for, not required, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // verified against client_cas when sent
  kRequireAndVerifyClientCert,  // required and verified against client_cas
};

// A server's client-certificate mode from its settings: "request", "require-any", "verify-if-given"
// or "require-and-verify"; any other text asks for none, unless a client CA is configured, which
// then must sign every client's certificate.
inline ClientAuthType ClientAuthOf(std::string_view text, bool have_client_ca) {
  if (text == "request") return ClientAuthType::kRequestClientCert;
  if (text == "require-any") return ClientAuthType::kRequireAnyClientCert;
  if (text == "verify-if-given") return ClientAuthType::kVerifyClientCertIfGiven;
  if (text == "require-and-verify") return ClientAuthType::kRequireAndVerifyClientCert;
  return have_client_ca ? ClientAuthType::kRequireAndVerifyClientCert : ClientAuthType::kNoClientCert;
}

// Whether a mode checks client certificates against the configured CAs.
inline bool VerifiesClientCert(ClientAuthType mode) {
  return mode == ClientAuthType::kVerifyClientCertIfGiven || mode == ClientAuthType::kRequireAndVerifyClientCert;
}

// What a completed handshake agreed on; also the argument of the verification hook.
struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  bool did_resume = false;
  std::string cipher_suite;  // OpenSSL's name, "TLS_AES_128_GCM_SHA256"
  std::string negotiated_protocol;  // ALPN; empty when none
  std::string server_name;  // client: the name sent; server: the name received
  uint16_t key_exchange_group = 0;  // the TLS code point; 0 when the stack does not tell
  std::vector<ca::DerBytes> peer_certificates;  // leaf first, as received
  bool ech_accepted = false;  // the server answered the encrypted (inner) ClientHello
};

class ClientSessionCache;
struct RealityConfig;
struct RealityServerConfig;

// One ECH key of a server: the ECHConfig clients receive and the private key that opens it.
struct EchServerKey {
  std::vector<uint8_t> config;
  std::vector<uint8_t> private_key;
  bool send_as_retry = false;
};
using EchServerKeys = std::vector<EchServerKey>;

namespace detail {
// The OpenSSL context built from a Config on its first handshake. Copies of a Config start with
// no context of their own.
class ContextCache {
 public:
  ContextCache() = default;
  ContextCache(const ContextCache&) {}
  ContextCache& operator=(const ContextCache&) { return *this; }
  ~ContextCache();

  std::once_flag once;
  SSL_CTX* ctx = nullptr;
  std::string error;
};
}  // namespace detail

struct Config {
  // Client: the name sent in SNI and checked against the server's certificate. Server: unused.
  std::string server_name;
  // ALPN protocols in preference order.
  std::vector<std::string> next_protos;
  // Client: skip the chain and name check (verify_connection still runs).
  bool insecure_skip_verify = false;
  uint16_t min_version = kVersionTLS12;
  uint16_t max_version = kVersionTLS13;
  // OpenSSL names; "TLS_…" entries pick TLS 1.3 suites, the others TLS 1.2 ciphers. Empty: defaults.
  std::vector<std::string> cipher_suites;
  // Key-exchange groups by their TLS code points (0x001d X25519, 0x0017 P-256, 0x0018 P-384) in
  // preference order; empty: the defaults. Our own TLS 1.3 client offers a share of the first.
  std::vector<uint16_t> curve_preferences;
  // Trust anchors for server certificates; null: the system roots.
  ca::CertPoolPtr root_cas;
  // Certificate validity is judged at this time; null: the process clock.
  ca::TimeSource time;
  // Runs after the chain check (also when it is skipped); an error fails the handshake.
  std::function<Error(const ConnectionState&)> verify_connection;

  // Client: the certificate offered when the server asks for one.
  std::function<ca::KeyPairPtr()> get_client_certificate;
  // Server: the certificate for a ClientHello's server name; falls back to certificates[0].
  std::function<ca::KeyPairPtr(std::string_view server_name)> get_certificate;
  std::vector<ca::KeyPairPtr> certificates;
  ClientAuthType client_auth = ClientAuthType::kNoClientCert;
  ca::CertPoolPtr client_cas;

  // Client of our own TLS 1.3 stack: called with the first ClientHello message (handshake header
  // included) once it is final, to rewrite the 32-byte session ID inside it (message offset 39).
  // No PSK is offered then, since binders would cover the rewritten bytes.
  std::function<void(std::span<uint8_t> hello)> session_id_generator;
  // Client: sessions kept for resumption, keyed by server name; null: no resumption.
  std::shared_ptr<ClientSessionCache> client_session_cache;
  // Server: issue no session tickets.
  bool session_tickets_disabled = false;

  // ECH and REALITY run on our own TLS 1.3 engine (the stream factories pick it for ECH); the
  // OpenSSL stream refuses a Config that asks for either (never a plain handshake that would show
  // the real server name).
  // Client: the ECHConfigList put in by the ECH options just before the handshake.
  std::vector<uint8_t> encrypted_client_hello_config_list;
  // Server: the current ECH keys, asked for at each handshake.
  std::function<std::shared_ptr<const EchServerKeys>()> encrypted_client_hello_keys;
  // Client: the proxy's REALITY settings.
  std::shared_ptr<const RealityConfig> reality;
  // Server: REALITY in place of certificates; only ServerStream serves it.
  std::shared_ptr<const RealityServerConfig> reality_server;
  // Client: the `client-fingerprint` keyword; empty takes the process-wide default. A keyword
  // that names a browser sends that browser's hello through our own TLS 1.3 client.
  std::string client_fingerprint;

  Time Now() const { return time ? time() : ProcessNow(); }

  detail::ContextCache context;
};
using ConfigPtr = std::shared_ptr<Config>;

}  // namespace ferrox::component::tls
