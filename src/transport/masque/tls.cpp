/*
 * Builds the TLS side of the tunnel's QUIC connection with OpenSSL. PrepareTlsConfig is the way
 * in: it has GenerateCert sign a fresh certificate with the client's key, encodes both as PEM, and
 * installs PinnedKeyVerifier as the check of the server. The two parsers turn DER bytes into the
 * key handles it takes. OpenSSL failures become Errors with the library's own text where there is
 * one.
 */
#include "transport/masque/tls.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/process_clock.hpp"

namespace ferrox::transport::masque {

namespace ca = component::ca;

namespace {

// In seconds, as it is added to a time_t: 86400.
constexpr long kCertLifetime = 24 * 60 * 60;

std::string OpenSSLText(std::string_view fallback) {
  std::string e = ca::TakeOpenSSLError();
  return e.empty() ? std::string(fallback) : e;
}

}  // namespace

Result<ca::PKeyHandle> ParseECPrivateKey(std::span<const uint8_t> der) {
  // The d2i functions advance the pointer they are given, so they get a copy of it.
  const unsigned char* p = der.data();
  ca::PKeyHandle key = ca::AdoptPKey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Error::New(OpenSSLText("not an EC private key"));
  return key;
}

Result<ca::PKeyHandle> ParsePublicKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  ca::PKeyHandle key = ca::AdoptPKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Error::New(OpenSSLText("not a public key"));
  return key;
}

// A null handle gives false before OpenSSL is asked.
bool IsECKey(const ca::PKeyHandle& key) { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC; }

Result<ca::DerBytes> GenerateCert(const ca::PKeyHandle& key) {
  ca::X509Handle cert = ca::AdoptX509(X509_new());
  if (!cert) return Error::New(OpenSSLText("cannot make a certificate"));
  X509* x = cert.get();
  // Version 3; the subject and issuer X509_new made stay empty.
  const time_t now = static_cast<time_t>(ProcessNow().Unix());
  // The version field counts from zero, so 2 means version 3. Signing has to stay last, since the
  // signature covers every field set before it. X509_sign returns the signature's size, hence the
  // test for more than 0 where the other setters return 1.
  const bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 0) == 1 &&
                  ASN1_TIME_set(X509_getm_notBefore(x), now) != nullptr &&
                  ASN1_TIME_set(X509_getm_notAfter(x), now + kCertLifetime) != nullptr &&
                  X509_set_pubkey(x, key.get()) == 1 && X509_sign(x, key.get(), EVP_sha256()) > 0;
  if (!ok) return Error::New(OpenSSLText("cannot sign the certificate"));
  return ca::ToDer(cert);
}

quic::CertVerifier PinnedKeyVerifier(ca::PKeyHandle trusted) {
  // The lambda holds its own copy of the handle, as the verifier is called after this function has
  // returned.
  return [trusted](std::span<const std::span<const std::byte>> chain, const std::string&) -> Error {
    std::vector<Error> errors;
    for (auto der : chain) {
      auto cert = ca::ParseDer(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
      if (!cert) {
        errors.push_back(cert.error());
        continue;
      }
      // A borrowed pointer: the certificate owns the key, so it is not freed here.
      EVP_PKEY* pub = X509_get0_pubkey(cert->get());
      if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) {
        errors.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
      } else if (EVP_PKEY_eq(pub, trusted.get()) != 1) {
        errors.push_back(
            Error::New("x509: no valid chains built: remote endpoint has a different public key than what we trust"));
      }
    }
    // One bad certificate is enough to refuse the server, even if another in the chain carries the
    // pinned key.
    return Error::Join(errors);
  };
}

Result<quic::ClientOptions> PrepareTlsConfig(const ca::PKeyHandle& key, const ca::PKeyHandle& server_key,
                                             std::string server_name) {
  auto cert = GenerateCert(key);
  if (!cert) return Error::Format("failed to generate cert: {}", cert.error().Message());
  unsigned char* sec1 = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which is why it is copied and given
  // back with OPENSSL_free. For an EC key the bytes are in the form that the "EC PRIVATE KEY"
  // label below names.
  const int n = i2d_PrivateKey(key.get(), &sec1);
  if (n <= 0) return Error::Format("failed to generate cert: {}", OpenSSLText("cannot encode the key"));
  const std::vector<uint8_t> key_der(sec1, sec1 + n);
  OPENSSL_free(sec1);
  quic::ClientOptions o;
  o.alpn = {"h3"};
  o.server_name = std::move(server_name);
  o.cert_chain_pem = ca::EncodePem("CERTIFICATE", *cert);
  o.key_pem = ca::EncodePem("EC PRIVATE KEY", key_der);
  o.verify = PinnedKeyVerifier(server_key);
  return o;
}

}  // namespace ferrox::transport::masque
