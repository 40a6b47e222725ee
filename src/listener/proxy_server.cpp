/*
 * Builds a server's TLS settings and starts a listener whose admitted connections each run in a
 * task of their own. StartProxyServer binds first, then gets the TLS settings from BuildServerTls
 * and stores them in the accept callback with the store and additions. That callback applies the
 * LAN gate and picks the store before it spawns ServeOne, which does the TLS handshake when TLS is
 * set and hands the stream to the handler.
 */
#include "listener/proxy_server.hpp"

#include "adapter/inbound/auth.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/keypair.hpp"
#include "component/ech/keys.hpp"
#include "component/tls/config.hpp"
#include "component/tls/reality.hpp"
#include "listener/reality.hpp"
#include "context/context.hpp"

namespace ferrox::listener {

namespace tls = component::tls;
using common::net::ConnPtr;

// The result has three forms: an error, a null pointer for a server without TLS, or a filled
// config. ServeOne skips the handshake on null.
Result<std::shared_ptr<tls::Config>> BuildServerTls(const config::TlsKeys& s, const config::RealityConfig& reality) {
  auto cfg = std::make_shared<tls::Config>();
  bool have_cert = false;
  // Both halves must be set: one alone leaves have_cert false, and the ECH keys are then not
  // loaded either.
  if (!s.Certificate.empty() && !s.PrivateKey.empty()) {
    auto loader = TRY(component::ca::NewTLSKeyPairLoader(s.Certificate, s.PrivateKey));
    cfg->get_certificate = [loader](std::string_view) { return loader(); };
    have_cert = true;
    if (Error e = component::ech::LoadECHKey(s.EchKey, *cfg)) return e;
  }
  cfg->client_auth = tls::ClientAuthOf(s.ClientAuthType, !s.ClientAuthCert.empty());
  if (tls::VerifiesClientCert(cfg->client_auth)) {
    cfg->client_cas = TRY(component::ca::LoadCertificates(s.ClientAuthCert));
  }
  if (!reality.PrivateKey.empty()) {
    if (have_cert) return Error::New(std::string(kErrRealityCertificate));
    if (cfg->client_auth != tls::ClientAuthType::kNoClientCert) return Error::New(std::string(kErrRealityClientAuth));
    cfg->reality_server = TRY(BuildReality(reality));
    return cfg;
  }
  if (!have_cert) return std::shared_ptr<tls::Config>();
  return cfg;
}

namespace {

Task<void> ServeOne(ConnPtr conn, std::shared_ptr<tls::Config> tls_config, ConnHandler handler,
                    constant::TunnelPtr tunnel, auth::AuthStorePtr store, Additions additions) {
  if (tls_config) {
    // The handshake runs in the connection's own task, so a slow client does not hold up the
    // accept callback.
    auto stream = co_await tls::ServerStream(conn, tls_config);
    if (!stream) {
      conn->Close();
      co_return;
    }
    conn = *stream;
  }
  co_await handler(std::move(conn), std::move(tunnel), std::move(store), std::move(additions));
}

}  // namespace

Result<StreamServerPtr> StartProxyServer(constant::TunnelPtr tunnel, Additions additions,
                                         const config::AuthServer& settings, std::string_view default_name,
                                         ConnHandler handler) {
  // Read before the additions are filled in below; afterwards an empty list can no longer be told
  // from a given one.
  const bool default_server = additions.empty();
  if (default_server) {
    additions = {adapter::inbound::WithInName(std::string(default_name)), adapter::inbound::WithSpecialRules("")};
  }
  auto l = TRY(adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", settings.Listen));
  auto tls_config = BuildServerTls(settings, settings.RealityConfig);
  if (!tls_config) {
    l->Close();
    return tls_config.error();
  }
  auth::AuthStorePtr store = settings.AuthStore ? settings.AuthStore : auth::DefaultAuthStore();
  const bool gated = default_server || store == auth::DefaultAuthStore();
  auto on_conn = [tunnel = std::move(tunnel), additions = std::move(additions), store, gated,
                  tls_config = std::move(*tls_config), handler = std::move(handler)](ConnPtr conn) {
    // A copy for this connection: store serves later connections too and must not change when this
    // one skips authentication.
    auth::AuthStorePtr conn_store = store;
    if (gated) {
      const auto remote = conn->RemoteAddr();
      // Outside the LAN lists: closed with no reply and no log line.
      if (!adapter::inbound::IsRemoteAddrAllowed(remote)) {
        conn->Close();
        return;
      }
      if (adapter::inbound::SkipAuthRemoteAddr(remote)) conn_store = auth::NilAuthStore();
    }
    // Taken before the Spawn call, whose arguments move conn away in an order the language does
    // not fix.
    const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
    common::runtime::Spawn(session_ex,
                           ServeOne(std::move(conn), tls_config, handler, tunnel, std::move(conn_store), additions),
                           "listener connection");
  };
  return StreamServer::Start(std::move(l), settings.Listen, std::move(on_conn));
}

}  // namespace ferrox::listener
