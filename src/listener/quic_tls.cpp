/*
 * Carries an inbound's key pair and client certificate rules over into the options of a QUIC
 * server.
 */
#include "listener/quic_tls.hpp"

#include "adapter/outbound/quic_tls.hpp"
#include "component/ca/keypair.hpp"
#include "component/ca/keypair_pem.hpp"

namespace ferrox::listener {

Result<void> ApplyQuicServerTls(const std::string& certificate, const std::string& private_key,
                                const component::tls::ConfigPtr& tls, transport::quic::ServerOptions& q) {
  auto loader = TRY(component::ca::NewTLSKeyPairLoader(certificate, private_key));
  // The loader is called once here, before it is moved into q below, to fill the PEM fields.
  auto pem = TRY(component::ca::EncodeKeyPairPem(*loader()));
  q.cert_chain_pem = std::move(pem.chain);
  q.key_pem = std::move(pem.key);
  // Files are reread when they change; each new connection then presents the new pair.
  q.certificate = std::move(loader);
  if (!tls) return {};
  q.ech_keys = tls->encrypted_client_hello_keys;
  using component::tls::ClientAuthType;
  if (tls->client_auth == ClientAuthType::kNoClientCert) return {};
  // The remaining modes leave this false, but verify_client below is still set for them.
  q.require_client_cert = tls->client_auth == ClientAuthType::kRequireAnyClientCert ||
                          tls->client_auth == ClientAuthType::kRequireAndVerifyClientCert;
  // The callback holds tls by shared pointer, so the config lives as long as the callback does.
  q.verify_client = [tls](std::span<const std::span<const std::byte>> chain, const std::string&) {
    return component::tls::CheckPeerChain(*tls, false, adapter::outbound::DerChainOf(chain));
  };
  return {};
}

}  // namespace ferrox::listener
