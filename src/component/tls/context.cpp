/*
 * Builds the OpenSSL context of a configuration once and hands the same one to each later caller.
 * GetContext runs Build under the cache's once flag and keeps either the context or the error
 * text, so a failed build is reported again and not retried. Build sets versions and suites first,
 * since those can fail, then options, callbacks and the CA names. The ALPN callback holds a raw
 * pointer to the Config, which must therefore outlive the context's use and stay at its address.
 */
#include "component/tls/context.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "component/tls/openssl_gcm.hpp"

namespace ferrox::component::tls {
namespace {

// Client-certificate verification breaks resumption unless sessions carry an id context.
constexpr unsigned char kSessionIdContext[] = "ferrox";

// `in` is a run of length-prefixed names. For 02 'h' '2' the loop reads len 2 at i = 0, compares
// the two bytes after it and moves on to i = 3. The result points into the client's list, so
// nothing is allocated.
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* config = static_cast<const Config*>(arg);
  // Our preference order decides; a client whose list shares nothing proceeds without ALPN.
  for (const std::string& proto : config->next_protos) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // A length that runs past the end stops the scan for this name only; the next preference
      // starts again from the first entry.
      if (i + 1 + len > inlen) break;
      if (len == proto.size() && std::memcmp(in + i + 1, proto.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Error ApplyCipherSuites(SSL_CTX* ctx, const std::vector<std::string>& suites) {
  std::string tls13, tls12;
  for (const auto& s : suites) {
    std::string& list = s.starts_with("TLS_") ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += s;
  }
  // A group with no names is not set at all, which leaves OpenSSL's defaults for it in place.
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return Error::Format("tls: unsupported cipher suites {}", tls13);
  }
  if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
    return Error::Format("tls: unsupported cipher suites {}", tls12);
  }
  return {};
}

Result<SSL_CTX*> Build(Config& config) {
  SSL_CTX* ctx = SSL_CTX_new_ex(nullptr, GcmPropertyQuery(), TLS_method());
  if (!ctx) return Error::New("tls: cannot create context");
  // Until Build returns the context nothing else owns it, so each failure from here on has to go
  // through `fail`.
  auto fail = [ctx](Error e) -> Result<SSL_CTX*> {
    SSL_CTX_free(ctx);
    return e;
  };
  if (SSL_CTX_set_min_proto_version(ctx, config.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, config.max_version) != 1) {
    return fail(Error::New("tls: unsupported version range"));
  }
  if (Error e = ApplyCipherSuites(ctx, config.cipher_suites)) return fail(e);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               (config.session_tickets_disabled ? SSL_OP_NO_TICKET : 0));
  // OpenSSL's record buffers (some 34 KiB) are held only while a record is in them: an idle
  // connection keeps none.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Trust decisions are ours (over DER bytes); OpenSSL only hands over the chain.
  SSL_CTX_set_cert_verify_callback(ctx, StreamVerifyCallback, nullptr);
  SSL_CTX_set_cert_cb(ctx, StreamCertCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, &config);
  // The -1 leaves out the terminating NUL: 6 bytes, within OpenSSL's limit of 32.
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
  // OpenSSL stores no session itself; new ones go to the callback set below, which the client side
  // gets only because the mode includes it.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_BOTH | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, StreamNewSessionCallback);
  if (config.client_cas) {
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& cert : config.client_cas->Certs()) {
      // The list owns its names and the context takes over the list, so each name is a copy and
      // the certificates keep theirs.
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
    }
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  return ctx;
}

}  // namespace

namespace detail {
ContextCache::~ContextCache() { SSL_CTX_free(ctx); }
}  // namespace detail

Result<SSL_CTX*> GetContext(Config& config) {
  auto& cache = config.context;
  // Concurrent first callers wait here for one build. Later changes to the versions or suites do
  // not reach the context, whereas next_protos is read at each ALPN selection.
  std::call_once(cache.once, [&] {
    auto built = Build(config);
    if (built) cache.ctx = *built;
    else cache.error = built.error().Message();
  });
  if (!cache.ctx) return Error::New(cache.error);
  return cache.ctx;
}

}  // namespace ferrox::component::tls
