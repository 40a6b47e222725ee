/*
 * Runs TLS through OpenSSL without giving it a socket: a custom BIO serves its reads from rx_ and
 * appends its writes to tx_. Stream::Client and Stream::Server choose between this stream and our
 * own engine by the ECH settings. Make checks the configuration and MakeSsl builds the SSL object,
 * whose app data leads OpenSSL's callbacks back to the stream for certificates, peer checks and
 * new sessions. A callback that fails can leave its reason in verify_err_, which SslError prefers
 * to OpenSSL's own.
 */
#include "component/tls/openssl_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "common/net/inet.hpp"
#include "component/ca/system_roots.hpp"
#include "component/ca/verify.hpp"
#include "component/tls/context.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/hello_dispatch_stream.hpp"
#include "component/tls/peer_check.hpp"
#include "component/tls/reality_options.hpp"
#include "component/tls/record_drain.hpp"
#include "component/tls/session_cache.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::component::tls {

using common::net::ConnPtr;

namespace {

bool IsIPLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Puts the leaf first, then the rest in order. OpenSSL's untrusted list may begin with the leaf
// again, so a first entry equal to it is skipped; either argument may be null.
std::vector<ca::DerBytes> ChainToDer(X509* leaf, STACK_OF(X509) * rest) {
  std::vector<ca::DerBytes> chain;
  if (leaf) chain.push_back(ca::ToDer(leaf));
  for (int i = 0; rest && i < sk_X509_num(rest); ++i) {
    X509* c = sk_X509_value(rest, i);
    if (leaf && X509_cmp(c, leaf) == 0 && i == 0) continue;
    chain.push_back(ca::ToDer(c));
  }
  return chain;
}

}  // namespace

// The BIO between OpenSSL and the stream's buffers. Reads are all or nothing, so a partial record
// always stays in the stream's raw buffer (where RawPending shows it) and never in OpenSSL's.
struct OpenSslStream::Access {
  // If OpenSSL asks for a 5-byte record header and 3 bytes are buffered, nothing is consumed:
  // rx_want_ becomes 5 and the retry flag tells OpenSSL that this is a wait and not an error.
  static int BioRead(BIO* bio, char* buf, int len) {
    auto* s = static_cast<OpenSslStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t want = static_cast<size_t>(len);
    if (s->rx_end_ - s->rx_begin_ < want) {
      s->rx_want_ = want;
      BIO_set_retry_read(bio);
      return -1;
    }
    s->rx_want_ = 0;
    std::memcpy(buf, s->rx_.data() + s->rx_begin_, want);
    s->rx_begin_ += want;
    // An emptied buffer starts again at its front, so the whole of it is free for the next bytes.
    if (s->rx_begin_ == s->rx_end_) s->rx_begin_ = s->rx_end_ = 0;
    return len;
  }

  // Takes everything at once, so OpenSSL never has to wait on a write; the bytes stay in tx_ until
  // the stream sends them.
  static int BioWrite(BIO* bio, const char* buf, int len) {
    auto* s = static_cast<OpenSslStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto* p = reinterpret_cast<const std::byte*>(buf);
    s->tx_.insert(s->tx_.end(), p, p + len);
    return len;
  }

  static long BioCtrl(BIO* bio, int cmd, long, void*) {
    auto* s = static_cast<OpenSslStream*>(BIO_get_data(bio));
    switch (cmd) {
      // OpenSSL flushes during the handshake and takes anything but success as a failed write;
      // there is nothing to do, since tx_ already holds the bytes.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(s->rx_end_ - s->rx_begin_);
      case BIO_CTRL_WPENDING:
        return static_cast<long>(s->tx_.size());
      default:
        return 0;
    }
  }

  // One method table serves all streams; it is built on first use and never freed.
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ferrox stream");
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_ctrl(m, BioCtrl);
      return m;
    }();
    return method;
  }

  static OpenSslStream* Of(SSL* ssl) { return static_cast<OpenSslStream*>(SSL_get_app_data(ssl)); }

  // Stands in for OpenSSL's own chain check: the peer's certificates go to VerifyPeer as DER, and
  // its verdict becomes the result.
  static int Verify(X509_STORE_CTX* store_ctx) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    OpenSslStream* s = Of(ssl);
    auto chain = ChainToDer(X509_STORE_CTX_get0_cert(store_ctx), X509_STORE_CTX_get0_untrusted(store_ctx));
    Error err = s->VerifyPeer(std::move(chain));
    if (err) {
      // OpenSSL can carry only an error code, so the full error is kept here for SslError.
      s->verify_err_ = err;
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
  }

  static int SelectCertificate(SSL* ssl) { return Of(ssl)->SelectCertificate() ? 1 : 0; }

  static void NewSession(SSL* ssl, SSL_SESSION* session) {
    OpenSslStream* s = Of(ssl);
    // Only a client with a cache keeps sessions. In TLS 1.3 tickets arrive after the handshake,
    // hence a callback and not a step of it.
    if (!s->client_ || !s->config_->client_session_cache) return;
    s->config_->client_session_cache->Put(s->SessionKey(), session);
  }
};

int StreamVerifyCallback(X509_STORE_CTX* store_ctx, void*) { return OpenSslStream::Access::Verify(store_ctx); }
int StreamCertCallback(SSL* ssl, void*) { return OpenSslStream::Access::SelectCertificate(ssl); }
int StreamNewSessionCallback(SSL* ssl, SSL_SESSION* session) {
  OpenSslStream::Access::NewSession(ssl, session);
  return 0;  // the cache took a reference of its own
}

OpenSslStream::OpenSslStream(Private, ConnPtr inner, ConfigPtr config, bool client)
    : RecordStream(std::move(inner)),
      config_(std::move(config)),
      client_(client),
      rx_size_(kFirstRawSize) {}

OpenSslStream::~OpenSslStream() {
  // OpenSSL would invalidate the session of a connection dropped without close_notify; a dropped
  // connection says nothing against its session (fatal errors invalidate it when they happen).
  if (ssl_) SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
  // Also frees the BIO, which SSL_set_bio handed over. A server that never got a record has a null
  // ssl_, which SSL_free accepts.
  SSL_free(ssl_);
}

Result<StreamPtr> Stream::Client(ConnPtr inner, ConfigPtr config) {
  // ECH needs a ClientHello of our own making.
  if (config && !config->encrypted_client_hello_config_list.empty()) {
    // The recipe is made first because the next line moves `config` away.
    auto recipe = engine::EngineStream::PlainRecipe(*config);
    auto e = engine::EngineStream::Client(std::move(inner), std::move(config), std::move(recipe));
    if (!e) return e.error();
    return StreamPtr(std::move(*e));
  }
  auto s = OpenSslStream::Make(std::move(inner), std::move(config), true);
  if (!s) return s.error();
  return StreamPtr(std::move(*s));
}
Result<StreamPtr> Stream::Server(ConnPtr inner, ConfigPtr config) {
  // Only our own server opens ECH, and it speaks TLS 1.3 alone, as ECH does: the hello decides
  // between it and OpenSSL.
  if (config && config->encrypted_client_hello_keys) {
    // Refuses an unsupported configuration now; the dispatching stream makes its server only after
    // reading a hello.
    if (Error e = RefuseUnbuiltHandshakes(*config, false, true)) return e;
    return StreamPtr(std::make_shared<HelloDispatchStream>(std::move(inner), std::move(config)));
  }
  auto s = OpenSslStream::Make(std::move(inner), std::move(config), false);
  if (!s) return s.error();
  return StreamPtr(std::move(*s));
}

Result<OpenSslStreamPtr> OpenSslStream::Make(ConnPtr inner, ConfigPtr config, bool client) {
  if (!inner || !config) return Error::New("tls: no connection or configuration");
  if (Error e = RefuseUnbuiltHandshakes(*config, client)) return e;
  // The context is fetched only to bring out its errors here; a server would otherwise meet them
  // at its first record. MakeSsl fetches it again.
  TRY(GetContext(*config));
  auto s = std::make_shared<OpenSslStream>(Private{}, std::move(inner), std::move(config), client);
  // A server makes its OpenSSL object when the client's first record is in (RunHandshake).
  if (client) {
    if (Error e = s->MakeSsl()) return e;
  }
  return s;
}

Error OpenSslStream::MakeSsl() {
  SSL_CTX* ctx = TRY(GetContext(*config_));
  ssl_ = SSL_new(ctx);
  BIO* bio = BIO_new(Access::Method());
  if (!ssl_ || !bio) {
    // Either allocation may have failed: BIO_free accepts null, and the destructor frees ssl_.
    BIO_free(bio);
    return Error::Format("tls: {}", ca::TakeOpenSSLError());
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  // Passing one BIO for both directions hands over a single reference.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);
  const Config& c = *config_;
  if (client_) {
    SSL_set_connect_state(ssl_);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    // The server name extension carries host names only, never IP addresses.
    if (!c.server_name.empty() && !IsIPLiteral(c.server_name)) {
      SSL_set_tlsext_host_name(ssl_, c.server_name.c_str());
    }
    if (!c.next_protos.empty()) {
      // ALPN's wire form puts a length byte before each name, hence the limit of 255: "h2" and
      // "http/1.1" become 1 + 2 + 1 + 8 = 12 bytes.
      std::string wire;
      for (const auto& p : c.next_protos) {
        if (p.empty() || p.size() > 255) return Error::New("tls: an ALPN protocol name is empty or longer than 255 bytes");
        wire += static_cast<char>(p.size());
        wire += p;
      }
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    if (c.client_session_cache) {
      if (SSL_SESSION* session = c.client_session_cache->Get(SessionKey())) {
        SSL_set_session(ssl_, session);
        // The cache's Get gave us a reference and SSL_set_session took its own, so ours is
        // released.
        SSL_SESSION_free(session);
      }
    }
    return {};
  }
  SSL_set_accept_state(ssl_);
  int mode = SSL_VERIFY_NONE;
  switch (c.client_auth) {
    case ClientAuthType::kNoClientCert:
      break;
    case ClientAuthType::kRequestClientCert:
    case ClientAuthType::kVerifyClientCertIfGiven:
      // Asks for a certificate but lets a client without one through; what a given certificate
      // must satisfy is left to VerifyPeer.
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuthType::kRequireAnyClientCert:
    case ClientAuthType::kRequireAndVerifyClientCert:
      // Here a client that sends no certificate fails the handshake.
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  SSL_set_verify(ssl_, mode, nullptr);
  return {};
}

// Get and Put must use the same key; without a server name the peer's address stands in.
std::string OpenSslStream::SessionKey() const {
  return config_->server_name.empty() ? inner_->RemoteAddr().String() : config_->server_name;
}

bool OpenSslStream::SelectCertificate() {
  ca::KeyPairPtr pair;
  if (client_) {
    // A client callback has the last word: when it returns null, no configured certificate is
    // tried. A server does fall back to its first one.
    pair = config_->get_client_certificate ? config_->get_client_certificate()
           : config_->certificates.empty() ? nullptr
                                           : config_->certificates.front();
    if (!pair) return true;  // the server gets an empty certificate message
  } else {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    if (config_->get_certificate) pair = config_->get_certificate(name ? name : "");
    if (!pair && !config_->certificates.empty()) pair = config_->certificates.front();
    if (!pair) {
      verify_err_ = Error::New("tls: no certificate to present");
      return false;
    }
  }
  // A pair without a chain or key lets a client go on with no certificate but ends a server's
  // handshake.
  if (pair->chain.empty() || !pair->key) return client_;
  STACK_OF(X509)* rest = sk_X509_new_null();
  // The stack only borrows these certificates and SSL_use_cert_and_key takes its own references,
  // so freeing the stack alone is right. The final 1 lets the pair replace one already set.
  for (size_t i = 1; i < pair->chain.size(); ++i) sk_X509_push(rest, pair->chain[i].get());
  int ok = SSL_use_cert_and_key(ssl_, pair->chain[0].get(), pair->key.get(), rest, 1);
  sk_X509_free(rest);
  return ok == 1;
}

Error OpenSslStream::VerifyPeer(std::vector<ca::DerBytes> chain) {
  const Config& c = *config_;
  if (Error e = CheckPeerChain(c, client_, chain)) return e;
  // Stored only once the check has passed, and before verify_connection, which gets a copy.
  peer_chain_ = std::move(chain);
  if (c.verify_connection) {
    // The handshake is still running, so the callback sees just the version, the server name and
    // the certificates.
    ConnectionState state;
    state.version = static_cast<uint16_t>(SSL_version(ssl_));
    state.server_name = client_ ? c.server_name : [this] {
      const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
      return std::string(n ? n : "");
    }();
    state.peer_certificates = peer_chain_;
    if (Error e = c.verify_connection(state)) return e;
  }
  return {};
}

// Prefers the stream's own error, then OpenSSL's queued reason, and names the operation and error
// code only when both are empty.
Error OpenSslStream::SslError(int ret, const char* op) {
  if (verify_err_) return verify_err_;
  std::string reason = ca::TakeOpenSSLError();
  if (reason.empty()) reason = fmt::format("{} failed ({})", op, SSL_get_error(ssl_, ret));
  return Error::Format("tls: {}", reason);
}

}  // namespace ferrox::component::tls
