// A set of trust anchors. Internally synchronised: handshakes in other tasks may verify against a
// pool while certificates are being appended to it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "component/ca/x509.hpp"

typedef struct x509_store_st X509_STORE;

namespace ferrox::component::ca {

class CertPool;
using CertPoolPtr = std::shared_ptr<CertPool>;

class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  static CertPoolPtr New() { return std::make_shared<CertPool>(); }
  // A new pool holding the same certificates.
  CertPoolPtr Clone() const;

  // Adds `cert` unless an identical one is already present.
  void AddCert(const X509Handle& cert);
  // Appends every PEM certificate of `text`; true when at least one was found.
  bool AppendCertsFromPEM(std::string_view text);

  size_t Len() const;
  std::vector<X509Handle> Certs() const;
  bool Contains(X509* cert) const;

  // The OpenSSL store over the same certificates, for building verification contexts. Lives as
  // long as the pool; safe to use while other threads add certificates.
  X509_STORE* Store() const { return store_; }

 private:
  mutable std::mutex mu_;
  std::vector<X509Handle> certs_;
  X509_STORE* store_;
};

}  // namespace ferrox::component::ca
