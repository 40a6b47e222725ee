// A key pair as PEM text, for TLS stacks that take it so (our QUIC endpoint's).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "component/ca/keypair.hpp"
#include "component/ca/x509.hpp"

namespace ferrox::component::ca {

struct KeyPairPem {
  std::string chain;  // leaf first
  std::string key;    // PKCS#8
};

inline Result<KeyPairPem> EncodeKeyPairPem(const KeyPair& pair) {
  KeyPairPem out;
  for (const auto& cert : pair.chain) out.chain += EncodePem("CERTIFICATE", ToDer(cert));
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pair.key.get());
  if (!p8) return Error::Format("encode private key: {}", TakeOpenSSLError());
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return Error::Format("encode private key: {}", TakeOpenSSLError());
  out.key = EncodePem("PRIVATE KEY", std::span<const uint8_t>(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

}  // namespace ferrox::component::ca
