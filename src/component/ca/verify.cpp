/*
 * Judges a certificate chain with OpenSSL's path builder and turns the outcome into an Error,
 * which holds no error on success. VerifyServerChain copies the peer's views into DER vectors,
 * VerifyChainDer parses those into handles, and Verify runs the check in a store context that
 * lives for one call. The options and the OpenSSL stack only borrow the certificates, so the
 * handles must outlive the call to Verify.
 */
#include "component/ca/verify.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/clock.hpp"
#include "common/net/inet.hpp"
#include "component/ca/config.hpp"

namespace ferrox::component::ca {
namespace {

constexpr std::string_view kUnknownAuthority = "certificate signed by an unknown authority";
constexpr std::string_view kNotValidYetOrExpired = "certificate expired or not yet valid";

// inet_pton needs a terminated string, hence the copy. The 16 bytes fit an IPv6 address, the
// larger of the two results. IPv6 text in brackets does not parse and counts as a host name.
bool IsIPText(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Several codes share one text: a missing issuer and a self-signed leaf outside the pool both read
// as an unknown authority, just as a null pool does in Verify.
Error VerifyErrorText(int code, std::string_view dns_name) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error::Format("certificate not valid for {}", dns_name);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Error::New(std::string(kNotValidYetOrExpired));
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return Error::New(std::string(kUnknownAuthority));
    case X509_V_ERR_INVALID_PURPOSE:
      return Error::New("certificate key usage does not allow this use");
    default:
      return Error::Format("certificate: {}", X509_verify_cert_error_string(code));
  }
}

}  // namespace

Error Verify(X509* leaf, const VerifyOptions& options) {
  if (!leaf) return Error::New("no certificate");
  if (!options.roots) return Error::New(std::string(kUnknownAuthority));

  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The push takes no reference; the caller's handles keep these certificates alive.
  for (const auto& cert : options.intermediates) sk_X509_push(untrusted, cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Error result;
  if (!ctx || X509_STORE_CTX_init(ctx, options.roots->Store(), leaf, untrusted) != 1) {
    result = Error::Format("certificate: {}", TakeOpenSSLError());
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Every anchor of the pool is trusted as it is, also an intermediate pinned as the only root.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // Validity is judged at the caller's time instead of the system clock.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(options.current_time.Unix()));
    X509_VERIFY_PARAM_set_purpose(
        param, options.usage == KeyUsage::kServerAuth ? X509_PURPOSE_SSL_SERVER : X509_PURPOSE_SSL_CLIENT);
    if (!options.dns_name.empty()) {
      std::string name(options.dns_name);
      // Addresses and host names are matched against different kinds of subjectAltName entries, so
      // an address passed as a host would miss its entry.
      if (IsIPText(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        // Names only from subjectAltName, and "*" only as a whole left-most label.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                                   X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
      }
    }
    if (X509_verify_cert(ctx) != 1) result = VerifyErrorText(X509_STORE_CTX_get_error(ctx), options.dns_name);
  }
  X509_STORE_CTX_free(ctx);
  // Frees the stack alone. Freeing its elements too would drop references that were never taken.
  sk_X509_free(untrusted);
  // Errors left on this thread's queue could be mistaken for the failure of a later TLS call.
  ERR_clear_error();
  return result;
}

Error VerifyChainDer(std::span<const DerBytes> chain, const CertPool& roots, std::string_view dns_name, Time now,
                     KeyUsage usage) {
  if (chain.empty()) return Error::New("no certificate");
  std::vector<X509Handle> parsed;
  parsed.reserve(chain.size());
  // One certificate that does not parse fails the whole chain, even if no path would need it.
  for (const auto& der : chain) {
    auto cert = ParseDer(der);
    if (!cert) return cert.error();
    parsed.push_back(std::move(*cert));
  }
  // With a lone leaf, subspan(1) is a valid empty span.
  VerifyOptions options{&roots, std::span<const X509Handle>(parsed).subspan(1), dns_name, now, usage};
  return Verify(parsed[0].get(), options);
}

Error VerifyServerChain(std::span<const std::span<const std::byte>> chain, const std::string& server_name) {
  std::vector<DerBytes> der;
  for (auto c : chain) {
    auto* b = reinterpret_cast<const uint8_t*>(c.data());
    der.emplace_back(b, b + c.size());
  }
  return VerifyChainDer(der, *GetCertPool(), server_name, GetClock().Now(), KeyUsage::kServerAuth);
}

}  // namespace ferrox::component::ca
