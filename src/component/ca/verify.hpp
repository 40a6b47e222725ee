// Chain verification over DER bytes. Both TLS stacks (OpenSSL for streams, GnuTLS under QUIC) hand
// the peer's chain here, so trust decisions never depend on either library's verify plumbing.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "component/ca/cert_pool.hpp"

namespace ferrox::component::ca {

// The time source of a TLS configuration: certificate validity is judged at its answer.
using TimeSource = std::function<Time()>;

// The extended key usage the leaf must allow.
enum class KeyUsage { kServerAuth, kClientAuth };

struct VerifyOptions {
  const CertPool* roots = nullptr;  // trust anchors; every certificate in it is one
  std::span<const X509Handle> intermediates;  // untrusted certificates that may complete the chain
  std::string_view dns_name;  // required host name or IP address; empty checks no name
  Time current_time;
  KeyUsage usage = KeyUsage::kServerAuth;
};

// Verifies `leaf` against the options: a path to a root, validity at `current_time`, the name, and
// the key usage.
Error Verify(X509* leaf, const VerifyOptions& options);

// The chain as a peer sends it (leaf first) verified against `roots`.
Error VerifyChainDer(std::span<const DerBytes> chain, const CertPool& roots, std::string_view dns_name,
                     Time now, KeyUsage usage);

// A server's chain as the QUIC handshake hands it over (views of DER, leaf first), verified for
// `server_name` against the engine's trust roots at the process clock.
Error VerifyServerChain(std::span<const std::span<const std::byte>> chain, const std::string& server_name);

}  // namespace ferrox::component::ca
