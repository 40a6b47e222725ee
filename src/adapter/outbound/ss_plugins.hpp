// The plugin layers of the Shadowsocks adapter that stand between the carrier and the cipher and
// finish a handshake of their own before the first byte of the stream (ShadowTLS).
#pragma once

#include <map>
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
  TLSCertOptions Cert;
  int Version = 2;
  std::optional<std::vector<std::string>> ALPN;
  FERROX_FIELDS(shadowTLSOption,
      FERROX_FIELD(Password, R"(obfs:"password,omitempty")"),
      FERROX_FIELD(Host, R"(obfs:"host")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(Version, R"(obfs:"version,omitempty")"),
      FERROX_FIELD(ALPN, R"(obfs:"alpn,omitempty")"))
};

// The options of the "v2ray-plugin" and "gost-plugin" plugins (the last two keys only for the
// first).
struct v2rayObfsOption {
  std::string Mode;
  std::string Host;
  std::string Path;
  bool TLS = false;
  TLSCertOptions Cert;
  std::map<std::string, std::string> Headers;
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  FERROX_FIELDS(v2rayObfsOption,
      FERROX_FIELD(Mode, R"(obfs:"mode")"),
      FERROX_FIELD(Host, R"(obfs:"host,omitempty")"),
      FERROX_FIELD(Path, R"(obfs:"path,omitempty")"),
      FERROX_FIELD(TLS, R"(obfs:"tls,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(Headers, R"(obfs:"headers,omitempty")"),
      FERROX_FIELD(Mux, R"(obfs:"mux,omitempty")"),
      FERROX_FIELD(V2rayHttpUpgrade, R"(obfs:"v2ray-http-upgrade,omitempty")"),
      FERROX_FIELD(V2rayHttpUpgradeFastOpen, R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"))
};

// The options of the "restls" plugin.
struct restlsOption {
  std::string Password;
  std::string Host;
  std::string VersionHint;
  std::string RestlsScript;
  FERROX_FIELDS(restlsOption,
      FERROX_FIELD(Password, R"(obfs:"password")"),
      FERROX_FIELD(Host, R"(obfs:"host")"),
      FERROX_FIELD(VersionHint, R"(obfs:"version-hint")"),
      FERROX_FIELD(RestlsScript, R"(obfs:"restls-script,omitempty")"))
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

// The "v2ray-plugin" plugin (WebSocket, optionally TLS under it and the single-session multiplex
// framing on top). Failures read "ss %s initialize v2ray-plugin error: %w" and "ss %s obfs mode
// error: %s"; the plugin's dial failures "%s connect error: %w".
Result<SsPluginPtr> NewV2rayPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                   std::string_view default_host);

// The "gost-plugin" plugin: the same WebSocket layer without the HTTP-upgrade switches, and with
// mux one stream of a smux session on top. Its failures read as the v2ray plugin's with
// "gost-plugin" in place of "v2ray-plugin".
Result<SsPluginPtr> NewGostPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                  std::string_view default_host);

// The "restls" plugin of the server `addr` with the entry's client-fingerprint; a decoding or
// configuration failure gives "ss %s initialize restls-plugin error: %w", a failed handshake
// "%s (restls) connect error: %w".
Result<SsPluginPtr> NewRestlsPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                    std::string_view client_fingerprint);

}  // namespace ferrox::adapter::outbound
