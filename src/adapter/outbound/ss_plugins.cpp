/*
 * Builds the plugin layers that sit between a Shadowsocks carrier and its cipher. Each factory
 * decodes the entry's options and prepares what it can in advance, so that many configuration
 * errors appear when the proxy is created. The resulting plugin is immutable, and its Wrap runs
 * once per connection to put the handshaken layer over the carrier. The two WebSocket plugins
 * share one class and one factory and differ in their multiplexing and in the HTTP-upgrade
 * switches.
 */
#include "adapter/outbound/ss_plugins.hpp"

#include <cctype>

#include "component/ca/config.hpp"
#include "transport/gost_plugin/mux_conn.hpp"
#include "transport/restls/client.hpp"
#include "transport/shadowtls/client.hpp"
#include "transport/v2ray_plugin/mux.hpp"
#include "transport/ws/websocket.hpp"

namespace ferrox::adapter::outbound {
namespace {

class ShadowTLSPlugin final : public SsPlugin {
 public:
  explicit ShadowTLSPlugin(transport::shadowtls::ShadowTLSOption option) : option_(std::move(option)) {}
  Task<Result<common::net::ConnPtr>> Wrap(ContextPtr ctx, common::net::ConnPtr c) const override {
    // The transport's task is returned directly, so its errors reach the caller without the server
    // address that the other plugins put in front.
    return transport::shadowtls::NewShadowTLS(std::move(ctx), std::move(c), option_);
  }

 private:
  const transport::shadowtls::ShadowTLSOption option_;
};

class RestlsPlugin final : public SsPlugin {
 public:
  RestlsPlugin(std::string addr, transport::restls::ClientConfigPtr config)
      : addr_(std::move(addr)), config_(std::move(config)) {}
  Task<Result<common::net::ConnPtr>> Wrap(ContextPtr ctx, common::net::ConnPtr c) const override {
    auto conn = co_await transport::restls::NewRestls(std::move(ctx), std::move(c), config_);
    if (!conn) co_return Error::WrapText(fmt::format("{} (restls) connect error: {}", addr_, conn.error()), conn.error());
    co_return std::move(*conn);
  }

 private:
  const std::string addr_;
  const transport::restls::ClientConfigPtr config_;
};

// Header names in canonical form: the first letter and every letter after a hyphen upper case.
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The rest of each word is lowered, so "x-FORWARDED-for" becomes "X-Forwarded-For". The casts
    // are needed because toupper and tolower are undefined for negative char values.
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Selects the multiplexer in Wrap, and in the factory the plugin name in errors and whether the
// upgrade switches count.
enum class WebsocketKind { kV2ray, kGost };

class WebsocketPlugin final : public SsPlugin {
 public:
  WebsocketPlugin(WebsocketKind kind, std::string addr, v2rayObfsOption option, component::tls::ConfigPtr tls)
      : kind_(kind), addr_(std::move(addr)), option_(std::move(option)), tls_(std::move(tls)) {}

  Task<Result<common::net::ConnPtr>> Wrap(ContextPtr ctx, common::net::ConnPtr c) const override {
    transport::ws::WebsocketConfig config;
    config.host = option_.Host;
    config.path = option_.Path;
    // The option map is case-sensitive, so "host" and "Host" are two entries there and both are
    // added under the same canonical name.
    for (const auto& [name, value] : option_.Headers) config.headers.Add(CanonicalHeader(name), value);
    config.v2ray_http_upgrade = option_.V2rayHttpUpgrade;
    config.v2ray_http_upgrade_fast_open = option_.V2rayHttpUpgradeFastOpen;
    if (option_.TLS) {
      config.tls = true;
      // Each connection gets its own copy, so changes made while dialing cannot reach the shared
      // configuration. `tls_` is set whenever the TLS option is, which NewWebsocketPlugin ensures.
      config.tls_config = std::make_shared<component::tls::Config>(*tls_);
    }
    auto ws = co_await transport::ws::StreamWebsocketConn(std::move(ctx), std::move(c), config);
    if (!ws) co_return Error::WrapText(fmt::format("{} connect error: {}", addr_, ws.error()), ws.error());
    // Mux defaults to true, so the bare WebSocket is returned only when the entry turns it off.
    if (!option_.Mux) co_return *ws;
    // Opening the smux stream is asynchronous and can fail, while the v2ray framing is a plain
    // wrapper made without waiting.
    if (kind_ == WebsocketKind::kGost) {
      auto muxed = co_await transport::gost_plugin::NewMuxConn(*ws);
      if (!muxed) co_return Error::WrapText(fmt::format("{} connect error: {}", addr_, muxed.error()), muxed.error());
      co_return std::move(*muxed);
    }
    co_return common::net::ConnPtr(std::make_shared<transport::v2ray_plugin::Mux>(std::move(*ws)));
  }

 private:
  const WebsocketKind kind_;
  const std::string addr_;
  const v2rayObfsOption option_;
  const component::tls::ConfigPtr tls_;
};

Result<SsPluginPtr> NewWebsocketPlugin(WebsocketKind kind, std::string_view addr,
                                       const std::optional<common::yaml::Value>& opts, std::string_view default_host) {
  const std::string_view name = kind == WebsocketKind::kGost ? "gost-plugin" : "v2ray-plugin";
  v2rayObfsOption o;
  // Set before decoding, so that a "host" key in the options replaces it and a missing one leaves
  // it.
  o.Host = std::string(default_host);
  if (opts) {
    auto decoder = common::structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
    if (Status st = decoder.Decode(*opts, &o); !st) {
      return Error::WrapText(fmt::format("ss {} initialize {} error: {}", addr, name, st.error()), st.error());
    }
  } else {
    // With no options the mode is still empty, and an empty mode is refused just like an unknown
    // one.
    return Error::Format("ss {} obfs mode error: {}", addr, o.Mode);
  }
  if (o.Mode != "websocket") return Error::Format("ss {} obfs mode error: {}", addr, o.Mode);
  // Cleared after decoding, so these keys have no effect in a gost entry.
  if (kind == WebsocketKind::kGost) o.V2rayHttpUpgrade = o.V2rayHttpUpgradeFastOpen = false;
  component::tls::ConfigPtr tls;
  if (o.TLS) {
    auto config = std::make_shared<component::tls::Config>();
    config->server_name = o.Host;
    config->insecure_skip_verify = o.Cert.SkipCertVerify;
    // The WebSocket upgrade is an HTTP/1.1 exchange; offering h2 could let the server choose a
    // protocol in which it does not work.
    config->next_protos = {"http/1.1"};
    component::ca::Option ca{.TLSConfig = config, .Fingerprint = o.Cert.Fingerprint, .Certificate = o.Cert.Certificate,
                             .PrivateKey = o.Cert.PrivateKey};
    auto done = component::ca::GetTLSConfig(ca);
    if (!done) {
      return Error::WrapText(fmt::format("ss {} initialize {} error: {}", addr, name, done.error()), done.error());
    }
    tls = *done;
    for (const auto& [name, value] : o.Headers) {
      // A nonempty Host header replaces the host option as the TLS server name, in whatever case
      // it is written. If several spellings are present the last in map order wins: "HOST" sorts
      // before "host", so the value of "host" stays. This must happen before the configuration is
      // handed to the plugin.
      if (CanonicalHeader(name) == "Host" && !value.empty()) tls->server_name = value;
    }
  }
  return SsPluginPtr(std::make_shared<WebsocketPlugin>(kind, std::string(addr), std::move(o), std::move(tls)));
}

}  // namespace

Result<SsPluginPtr> NewV2rayPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                   std::string_view default_host) {
  return NewWebsocketPlugin(WebsocketKind::kV2ray, addr, opts, default_host);
}

Result<SsPluginPtr> NewGostPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                  std::string_view default_host) {
  return NewWebsocketPlugin(WebsocketKind::kGost, addr, opts, default_host);
}

Result<SsPluginPtr> NewShadowTLSPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                       std::string client_fingerprint) {
  // Without options the defaults stand, among them protocol version 2.
  shadowTLSOption o;
  if (opts) {
    auto decoder = common::structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
    if (Status st = decoder.Decode(*opts, &o); !st) {
      return Error::WrapText(fmt::format("ss {} initialize shadow-tls-plugin error: {}", addr, st.error()), st.error());
    }
  }
  // The ALPN default of h2 and http/1.1 applies only if the list is absent; a list that is present
  // but empty stays empty.
  transport::shadowtls::ShadowTLSOption t{
      .Password = o.Password,
      .Host = o.Host,
      .Fingerprint = o.Cert.Fingerprint,
      .Certificate = o.Cert.Certificate,
      .PrivateKey = o.Cert.PrivateKey,
      .ClientFingerprint = std::move(client_fingerprint),
      .SkipCertVerify = o.Cert.SkipCertVerify,
      .Version = o.Version,
      .ALPN = o.ALPN ? *o.ALPN : std::vector<std::string>{"h2", "http/1.1"},
  };
  return SsPluginPtr(std::make_shared<ShadowTLSPlugin>(std::move(t)));
}

Result<SsPluginPtr> NewRestlsPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                    std::string_view client_fingerprint) {
  restlsOption o;
  auto failed = [&](const Error& e) {
    return Error::WrapText(fmt::format("ss {} initialize restls-plugin error: {}", addr, e), e);
  };
  if (opts) {
    auto decoder = common::structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
    if (Status st = decoder.Decode(*opts, &o); !st) return failed(st.error());
  }
  // Parsed here once and then shared by all connections, so a rejected version hint or script
  // fails the creation of the proxy and not its first dial.
  auto config = transport::restls::NewClientConfig(o.Host, o.Password, o.VersionHint, o.RestlsScript, client_fingerprint);
  if (!config) return failed(config.error());
  return SsPluginPtr(std::make_shared<RestlsPlugin>(std::string(addr), std::move(*config)));
}

}  // namespace ferrox::adapter::outbound
