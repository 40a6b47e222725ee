/*
 * Keeps the certificates twice, in a vector that answers counts, copies and lookups and in an
 * OpenSSL store for verification. AddCert is the one place that fills both; Clone and
 * AppendCertsFromPEM go through it.
 */
#include "component/ca/cert_pool.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ferrox::component::ca {

CertPool::CertPool() : store_(X509_STORE_new()) {}

CertPool::~CertPool() { X509_STORE_free(store_); }

CertPoolPtr CertPool::Clone() const {
  auto copy = New();
  // Certs() returns a copy made under the lock, so a certificate added to this pool meanwhile is
  // not in the clone.
  for (const auto& cert : Certs()) copy->AddCert(cert);
  return copy;
}

void CertPool::AddCert(const X509Handle& cert) {
  if (!cert) return;
  std::lock_guard lock(mu_);
  for (const auto& have : certs_) {
    if (X509_cmp(have.get(), cert.get()) == 0) return;
  }
  certs_.push_back(cert);
  // The store takes its own reference and its own lock; lookups run concurrently with this.
  X509_STORE_add_cert(store_, cert.get());
}

bool CertPool::AppendCertsFromPEM(std::string_view text) {
  auto certs = ParsePemCertificates(text);
  for (const auto& cert : certs) AddCert(cert);
  // Reports what was parsed, not what was added: duplicates alone still give true.
  return !certs.empty();
}

size_t CertPool::Len() const {
  std::lock_guard lock(mu_);
  return certs_.size();
}

std::vector<X509Handle> CertPool::Certs() const {
  std::lock_guard lock(mu_);
  return certs_;
}

bool CertPool::Contains(X509* cert) const {
  std::lock_guard lock(mu_);
  for (const auto& have : certs_) {
    if (X509_cmp(have.get(), cert) == 0) return true;
  }
  return false;
}

}  // namespace ferrox::component::ca
