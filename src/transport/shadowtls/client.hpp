// The client of the borrowed-handshake transport: a real TLS handshake with the camouflage server
// (relayed by our server), then the Shadowsocks stream in the framing of the version (1: raw, 2:
// application-data records with a first-frame MAC, 3: records that each carry a chained MAC).
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "context/context.hpp"

namespace ferrox::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// Runs the handshake over `conn` and returns the stream that carries the inner protocol. The
// version 3 client fails with "traffic hijacked or TLS1.3 is not supported" when a TLS 1.3 server
// does not prove that it knows the password.
Task<Result<common::net::ConnPtr>> NewShadowTLS(context::ContextPtr ctx, common::net::ConnPtr conn,
                                                const ShadowTLSOption& option);

}  // namespace ferrox::transport::shadowtls
