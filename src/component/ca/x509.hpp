// Certificates and keys as the TLS stacks hand them around: DER bytes, parsed OpenSSL objects with
// shared ownership, and the PEM codecs between them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace ferrox::component::ca {

using DerBytes = std::vector<uint8_t>;
// A parsed certificate; copies share the one OpenSSL object (never modified after parsing).
using X509Handle = std::shared_ptr<X509>;
using PKeyHandle = std::shared_ptr<EVP_PKEY>;

// Takes ownership of `cert` / `key` (nullptr gives an empty handle).
X509Handle AdoptX509(X509* cert);
PKeyHandle AdoptPKey(EVP_PKEY* key);

Result<X509Handle> ParseDer(std::span<const uint8_t> der);
DerBytes ToDer(const X509Handle& cert);
DerBytes ToDer(X509* cert);

// One PEM block: its type ("CERTIFICATE", "PRIVATE KEY" …) and decoded bytes.
struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};
// Every well-formed PEM block of `text`, in order; text between blocks is skipped.
std::vector<PemBlock> DecodePem(std::string_view text);
std::string EncodePem(std::string_view type, std::span<const uint8_t> bytes);

// The certificates among the PEM blocks of `text`; blocks of other types and certificates that do
// not parse are skipped.
std::vector<X509Handle> ParsePemCertificates(std::string_view text);

// The text of the newest OpenSSL error on this thread's queue (empty when none), clearing the queue.
std::string TakeOpenSSLError();

}  // namespace ferrox::component::ca
