// The plugin layers of the Shadowsocks adapter that stand between the carrier and the cipher and
// finish a handshake of their own before the first byte of the stream (ShadowTLS).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"

namespace ferrox::adapter::outbound {

// The options of the "shadow-tls" plugin.
struct shadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  int Version = 2;
  std::optional<std::vector<std::string>> ALPN;
  FERROX_FIELDS(shadowTLSOption,
      FERROX_FIELD(Password, R"(obfs:"password,omitempty")"),
      FERROX_FIELD(Host, R"(obfs:"host")"),
      FERROX_FIELD(Fingerprint, R"(obfs:"fingerprint,omitempty")"),
      FERROX_FIELD(Certificate, R"(obfs:"certificate,omitempty")"),
      FERROX_FIELD(PrivateKey, R"(obfs:"private-key,omitempty")"),
      FERROX_FIELD(SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")"),
      FERROX_FIELD(Version, R"(obfs:"version,omitempty")"),
      FERROX_FIELD(ALPN, R"(obfs:"alpn,omitempty")"))
};

class SsPlugin {
 public:
  virtual ~SsPlugin() = default;
  // The plugin layer over the carrier `c`, its handshake done.
  virtual Task<Result<common::net::ConnPtr>> Wrap(ContextPtr ctx, common::net::ConnPtr c) const = 0;
};
using SsPluginPtr = std::shared_ptr<const SsPlugin>;

// The "shadow-tls" plugin of the server `addr` from the entry's plugin options and its
// client-fingerprint; a decoding failure gives "ss %s initialize shadow-tls-plugin error: %w".
Result<SsPluginPtr> NewShadowTLSPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                       std::string client_fingerprint);

}  // namespace ferrox::adapter::outbound
