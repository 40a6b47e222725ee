// The OpenSSL context of a Config, built once on first use and shared by its streams.
#pragma once

#include <openssl/ssl.h>

#include "component/tls/config.hpp"

namespace ferrox::component::tls {

// The context of `config`, or the error that building it gave.
Result<SSL_CTX*> GetContext(Config& config);

// The stream an SSL object belongs to, and its callbacks' entry points.
int StreamVerifyCallback(X509_STORE_CTX* store_ctx, void* arg);
int StreamCertCallback(SSL* ssl, void* arg);
int StreamNewSessionCallback(SSL* ssl, SSL_SESSION* session);

}  // namespace ferrox::component::tls
