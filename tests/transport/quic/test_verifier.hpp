// A certificate verifier for the QUIC endpoint that trusts a test CA's root alone.
#pragma once

#include <string>
#include <vector>

#include "component/ca/verify.hpp"
#include "support/test_ca.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::quic {

inline CertVerifier TrustingTestRoot(const test::TestCA& ca) {
  auto pool = component::ca::CertPool::New();
  pool->AppendCertsFromPEM(ca.Root().cert_pem);
  return [pool](std::span<const std::span<const std::byte>> chain, const std::string& name) {
    std::vector<component::ca::DerBytes> der;
    for (auto c : chain) {
      der.emplace_back(reinterpret_cast<const uint8_t*>(c.data()), reinterpret_cast<const uint8_t*>(c.data()) + c.size());
    }
    return component::ca::VerifyChainDer(der, *pool, name, GetClock().Now(), component::ca::KeyUsage::kServerAuth);
  };
}

}  // namespace ferrox::transport::quic
