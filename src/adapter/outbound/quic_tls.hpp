// Client TLS settings on our QUIC endpoint, whose TLS is its own: the certificate check and the
// client certificate taken over from the settings record.
#pragma once

#include "component/ca/keypair_pem.hpp"
#include "component/tls/config.hpp"
#include "component/tls/peer_check.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::adapter::outbound {

// A chain as the QUIC endpoint hands it over (DER views, leaf first).
inline std::vector<component::ca::DerBytes> DerChainOf(std::span<const std::span<const std::byte>> chain) {
  std::vector<component::ca::DerBytes> der;
  der.reserve(chain.size());
  for (auto c : chain) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.data());
    der.emplace_back(p, p + c.size());
  }
  return der;
}

// The chain and name check of `tls` (unless it skips it), then its connection check (the
// fingerprint pin).
inline transport::quic::CertVerifier QuicCertVerifier(component::tls::ConfigPtr tls) {
  return [tls](std::span<const std::span<const std::byte>> chain, const std::string&) -> Error {
    std::vector<component::ca::DerBytes> der = DerChainOf(chain);
    if (Error e = component::tls::CheckPeerChain(*tls, true, der)) return e;
    if (!tls->verify_connection) return {};
    component::tls::ConnectionState state;
    state.version = component::tls::kVersionTLS13;
    state.handshake_complete = true;
    state.server_name = tls->server_name;
    state.peer_certificates = std::move(der);
    return tls->verify_connection(state);
  };
}

// Fills the TLS part of `o` from `tls`: server name, certificate check (none only when `tls`
// skips verification and pins nothing) and the client certificate it holds now.
inline Error ApplyQuicTls(const component::tls::ConfigPtr& tls, transport::quic::ClientOptions& o) {
  o.server_name = tls->server_name;
  o.insecure = tls->insecure_skip_verify && !tls->verify_connection;
  o.verify = o.insecure ? nullptr : QuicCertVerifier(tls);
  o.cert_chain_pem.clear();
  o.key_pem.clear();
  if (!tls->get_client_certificate) return {};
  auto pair = tls->get_client_certificate();
  if (!pair) return {};
  auto pem = component::ca::EncodeKeyPairPem(*pair);
  if (!pem) return pem.error();
  o.cert_chain_pem = std::move(pem->chain);
  o.key_pem = std::move(pem->key);
  return {};
}

}  // namespace ferrox::adapter::outbound
