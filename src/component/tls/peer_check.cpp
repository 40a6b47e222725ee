/*
 * Passes or refuses a peer's certificate chain. A client checks the server's chain against its
 * roots and the expected name, while a server checks a client's chain against its client CAs, with
 * no name.
 */
#include "component/tls/peer_check.hpp"

#include "component/ca/system_roots.hpp"

namespace ferrox::component::tls {

Error CheckPeerChain(const Config& c, bool client, std::span<const ca::DerBytes> chain) {
  if (client) {
    if (c.insecure_skip_verify) return {};
    ca::CertPoolPtr roots = c.root_cas ? c.root_cas : ca::SystemRoots();
    if (Error e = ca::VerifyChainDer(chain, *roots, c.server_name, c.Now(), ca::KeyUsage::kServerAuth)) {
      return Error::Wrap("tls: certificate verification failed", e);
    }
  } else if (VerifiesClientCert(c.client_auth)) {
    if (!c.client_cas) return Error::New("tls: client certificate verification failed: no client CAs");
    if (Error e = ca::VerifyChainDer(chain, *c.client_cas, "", c.Now(), ca::KeyUsage::kClientAuth)) {
      return Error::Wrap("tls: client certificate verification failed", e);
    }
  }
  // A server whose client_auth asks for no verification ends here without looking at the chain.
  return {};
}

}  // namespace ferrox::component::tls
