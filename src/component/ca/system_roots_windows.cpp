// The Windows trust roots: the certificates of the system's "ROOT" store, as the system's own TLS
// verifies against. SSL_CERT_FILE and SSL_CERT_DIR are Linux conventions and are not read here.
#include "component/ca/system_roots.hpp"

#include <windows.h>
#include <wincrypt.h>
// The store's headers name some of its constants as OpenSSL names its types; in a batch with files
// that read OpenSSL's headers first, the macros would stand where the types are meant.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef X509_CERT_PAIR
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <span>

#include "component/ca/x509.hpp"

namespace ferrox::component::ca {

Result<CertPoolPtr> LoadSystemRoots() {
  auto pool = CertPool::New();
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return Error::Wrap("open the system root store", Error::FromSystemCode(static_cast<int>(::GetLastError())));
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    // A certificate OpenSSL cannot read is left out; the others still verify.
    auto cert = ParseDer(std::span<const uint8_t>(c->pbCertEncoded, c->cbCertEncoded));
    if (cert) pool->AddCert(*cert);
  }
  ::CertCloseStore(store, 0);
  if (pool->Len() == 0) return Error::New("no system trust roots found");
  return pool;
}

}  // namespace ferrox::component::ca
