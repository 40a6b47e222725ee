#include "component/tls/openssl_stream.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "component/ca/system_roots.hpp"
#include "component/ca/verify.hpp"
#include "component/tls/context.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/peer_check.hpp"
#include "component/tls/reality_options.hpp"
#include "component/tls/record_drain.hpp"
#include "component/tls/session_cache.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::component::tls {

using common::net::ConnPtr;

namespace {

// Room for several full records per read of the inner connection; a whole record (16 KiB of
// payload plus its overhead) always fits after compaction.
constexpr size_t kRawBufferSize = 64 * 1024;
// Plaintext handed to OpenSSL per step of a large write: four full records per inner write.
constexpr size_t kWriteChunk = 4 * 16 * 1024;

constexpr std::string_view kEarlyCloseWrite = "tls: half-close before the handshake completed";

bool IsIPLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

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
  static int BioRead(BIO* bio, char* buf, int len) {
    auto* s = static_cast<OpenSslStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t want = static_cast<size_t>(len);
    if (s->rx_end_ - s->rx_begin_ < want) {
      BIO_set_retry_read(bio);
      return -1;
    }
    std::memcpy(buf, s->rx_.data() + s->rx_begin_, want);
    s->rx_begin_ += want;
    if (s->rx_begin_ == s->rx_end_) s->rx_begin_ = s->rx_end_ = 0;
    return len;
  }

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

  static int Verify(X509_STORE_CTX* store_ctx) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    OpenSslStream* s = Of(ssl);
    auto chain = ChainToDer(X509_STORE_CTX_get0_cert(store_ctx), X509_STORE_CTX_get0_untrusted(store_ctx));
    Error err = s->VerifyPeer(std::move(chain));
    if (err) {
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
    : inner_(std::move(inner)),
      config_(std::move(config)),
      client_(client),
      rx_(kRawBufferSize) {}

OpenSslStream::~OpenSslStream() {
  // OpenSSL would invalidate the session of a connection dropped without close_notify; a dropped
  // connection says nothing against its session (fatal errors invalidate it when they happen).
  if (ssl_) SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
  SSL_free(ssl_);
}

Result<StreamPtr> Stream::Client(ConnPtr inner, ConfigPtr config) {
  // ECH needs a ClientHello of our own making.
  if (config && !config->encrypted_client_hello_config_list.empty()) {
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
  // Only our own server opens ECH; it speaks TLS 1.3 alone, as ECH does.
  if (config && config->encrypted_client_hello_keys) {
    auto e = engine::EngineStream::Server(std::move(inner), std::move(config));
    if (!e) return e.error();
    return StreamPtr(std::move(*e));
  }
  auto s = OpenSslStream::Make(std::move(inner), std::move(config), false);
  if (!s) return s.error();
  return StreamPtr(std::move(*s));
}

Result<OpenSslStreamPtr> OpenSslStream::Make(ConnPtr inner, ConfigPtr config, bool client) {
  if (!inner || !config) return Error::New("tls: no connection or configuration");
  if (Error e = RefuseUnbuiltHandshakes(*config, client)) return e;
  SSL_CTX* ctx = TRY(GetContext(*config));
  auto s = std::make_shared<OpenSslStream>(Private{}, std::move(inner), std::move(config), client);
  s->ssl_ = SSL_new(ctx);
  BIO* bio = BIO_new(Access::Method());
  if (!s->ssl_ || !bio) {
    BIO_free(bio);
    return Error::Format("tls: {}", ca::TakeOpenSSLError());
  }
  BIO_set_data(bio, s.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(s->ssl_, bio, bio);
  SSL_set_app_data(s->ssl_, s.get());
  const Config& c = *s->config_;
  if (client) {
    SSL_set_connect_state(s->ssl_);
    SSL_set_verify(s->ssl_, SSL_VERIFY_PEER, nullptr);
    if (!c.server_name.empty() && !IsIPLiteral(c.server_name)) {
      SSL_set_tlsext_host_name(s->ssl_, c.server_name.c_str());
    }
    if (!c.next_protos.empty()) {
      std::string wire;
      for (const auto& p : c.next_protos) {
        if (p.empty() || p.size() > 255) return Error::New("tls: an ALPN protocol name is empty or longer than 255 bytes");
        wire += static_cast<char>(p.size());
        wire += p;
      }
      SSL_set_alpn_protos(s->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    if (c.client_session_cache) {
      if (SSL_SESSION* session = c.client_session_cache->Get(s->SessionKey())) {
        SSL_set_session(s->ssl_, session);
        SSL_SESSION_free(session);
      }
    }
  } else {
    SSL_set_accept_state(s->ssl_);
    int mode = SSL_VERIFY_NONE;
    switch (c.client_auth) {
      case ClientAuthType::kNoClientCert:
        break;
      case ClientAuthType::kRequestClientCert:
      case ClientAuthType::kVerifyClientCertIfGiven:
        mode = SSL_VERIFY_PEER;
        break;
      case ClientAuthType::kRequireAnyClientCert:
      case ClientAuthType::kRequireAndVerifyClientCert:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    SSL_set_verify(s->ssl_, mode, nullptr);
  }
  return s;
}

std::string OpenSslStream::SessionKey() const {
  return config_->server_name.empty() ? inner_->RemoteAddr().String() : config_->server_name;
}

bool OpenSslStream::SelectCertificate() {
  ca::KeyPairPtr pair;
  if (client_) {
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
  if (pair->chain.empty() || !pair->key) return client_;
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (size_t i = 1; i < pair->chain.size(); ++i) sk_X509_push(rest, pair->chain[i].get());
  int ok = SSL_use_cert_and_key(ssl_, pair->chain[0].get(), pair->key.get(), rest, 1);
  sk_X509_free(rest);
  return ok == 1;
}

Error OpenSslStream::VerifyPeer(std::vector<ca::DerBytes> chain) {
  const Config& c = *config_;
  if (Error e = CheckPeerChain(c, client_, chain)) return e;
  peer_chain_ = std::move(chain);
  if (c.verify_connection) {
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

Error OpenSslStream::SslError(int ret, const char* op) {
  if (verify_err_) return verify_err_;
  std::string reason = ca::TakeOpenSSLError();
  if (reason.empty()) reason = fmt::format("{} failed ({})", op, SSL_get_error(ssl_, ret));
  return Error::Format("tls: {}", reason);
}

Task<Error> OpenSslStream::Handshake() {
  if (hs_done_.load(std::memory_order_acquire)) co_return hs_err_;
  auto guard = co_await hs_mu_.ScopedLock();
  if (!guard) co_return Error::Canceled();
  if (!hs_done_.load(std::memory_order_acquire)) {
    hs_err_ = co_await RunHandshake();
    hs_done_.store(true, std::memory_order_release);
  }
  co_return hs_err_;
}

Task<Error> OpenSslStream::RunHandshake() {
  while (true) {
    int ret = 0;
    int code = SSL_ERROR_NONE;
    Error err;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Error::Closed();
      ERR_clear_error();
      ret = SSL_do_handshake(ssl_);
      if (ret != 1) {
        code = SSL_get_error(ssl_, ret);
        if (code != SSL_ERROR_WANT_READ) err = SslError(ret, "handshake");
      }
    }
    // Flights and alerts go out before anything else happens, a failing handshake's alert too.
    if (!co_await write_mu_.Lock()) co_return Error::Canceled();
    Error werr = co_await DrainTx(true);
    if (err) co_return err;
    if (werr) co_return werr;
    if (ret == 1) co_return Error{};
    if (Error rerr = co_await FillRaw()) {
      co_return rerr.IsEOF() ? Error::WrapText("tls: handshake: EOF", rerr) : rerr;
    }
  }
}

Task<Error> OpenSslStream::FillRaw() {
  std::span<std::byte> space;
  {
    std::lock_guard lock(mu_);
    if (rx_begin_ > 0 && rx_.size() - rx_end_ < rx_.size() / 2) {
      std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
      rx_end_ -= rx_begin_;
      rx_begin_ = 0;
    }
    space = std::span<std::byte>(rx_).subspan(rx_end_);
  }
  IoResult r = co_await inner_->Read(space);
  std::lock_guard lock(mu_);
  rx_end_ += r.n;
  if (r.err && r.n > 0) {
    // Bytes first; the error comes back on the next fill. A passed deadline is not kept: the
    // stream stays usable once the caller moves or clears it.
    if (!r.err.IsTimeout()) read_err_ = r.err;
    co_return Error{};
  }
  co_return r.err;
}

Task<Error> OpenSslStream::DrainTx(bool release) {
  return DrainRecords(RecordSink<decltype(tx_)>{*inner_, mu_, tx_, out_, write_err_, write_mu_}, release);
}

Task<IoResult> OpenSslStream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  if (Error e = co_await Handshake()) co_return IoResult{0, e};
  while (true) {
    size_t n = 0;
    bool need_more = false;
    bool flush = false;
    Error err;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return IoResult{0, Error::Closed()};
      ERR_clear_error();
      int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (ret != 1) {
        int code = SSL_get_error(ssl_, ret);
        if (code == SSL_ERROR_WANT_READ) {
          if (read_err_) {
            // The inner connection ended: cleanly between records, abruptly inside one.
            err = (read_err_.IsEOF() && rx_begin_ != rx_end_) ? Error::UnexpectedEOF() : read_err_;
          } else {
            need_more = true;
          }
        } else if (code == SSL_ERROR_ZERO_RETURN) {
          err = Error::EOF_();
        } else {
          err = SslError(ret, "read");
          read_err_ = err;
        }
      }
      flush = !tx_.empty();
    }
    // An alert produced while reading goes out unless a writer is busy (it takes it along).
    if (flush && write_mu_.TryLock()) co_await DrainTx(true);
    if (n > 0) co_return IoResult{n, {}};
    if (err) co_return IoResult{0, err};
    if (need_more) {
      Error ferr = co_await FillRaw();
      // A read deadline that passed ends this read only (a relay's first-byte wait sets one).
      if (ferr.IsTimeout()) co_return IoResult{0, ferr};
      if (ferr) {
        std::lock_guard lock(mu_);
        read_err_ = ferr;
      }
    }
  }
}

Task<IoResult> OpenSslStream::Write(std::span<const std::byte> data) {
  if (Error e = co_await Handshake()) co_return IoResult{0, e};
  if (!co_await write_mu_.Lock()) co_return IoResult{0, Error::Canceled()};
  size_t done = 0;
  while (done < data.size() || data.empty()) {
    size_t chunk = std::min(kWriteChunk, data.size() - done);
    {
      std::lock_guard lock(mu_);
      Error err = closed_ ? Error::Closed() : write_shut_ ? Error::New("tls: the connection is shut down for writing") : write_err_;
      if (err) {
        write_mu_.Unlock();
        co_return IoResult{done, err};
      }
      if (chunk == 0) break;
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data() + done, chunk, &written) != 1) {
        write_err_ = SslError(0, "write");
        tx_.clear();
        write_mu_.Unlock();
        co_return IoResult{done, write_err_};
      }
    }
    if (Error err = co_await DrainTx(false)) {
      write_mu_.Unlock();
      co_return IoResult{done, err};
    }
    done += chunk;
  }
  Error err = co_await DrainTx(true);
  co_return IoResult{done, err};
}

Task<void> OpenSslStream::FlushThenClose(OpenSslStreamPtr self, bool close_inner) {
  if (close_inner) self->inner_->SetWriteDeadline(common::net::DeadlineAfter(kCloseNotifyTimeout));
  co_await self->DrainTx(true);
  if (close_inner) self->inner_->Close();
}

Error OpenSslStream::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Closed();
    if (!HandshakeComplete()) return Error::New(std::string(kEarlyCloseWrite));
    if (write_shut_) return {};
    write_shut_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  // A writer in flight takes the alert along before it lets go of the lock.
  if (write_mu_.TryLock()) {
    common::runtime::Spawn(inner_->GetExecutor(),
                           FlushThenClose(std::static_pointer_cast<OpenSslStream>(shared_from_this()), false),
                           "tls close");
  }
  return {};
}

Error OpenSslStream::Close() {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (HandshakeComplete() && !write_shut_ && !write_err_) {
      write_shut_ = true;
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
      notify = !tx_.empty();
    }
  }
  auto self = std::static_pointer_cast<OpenSslStream>(weak_from_this().lock());
  // With a write in flight (perhaps stuck on a peer that reads nothing) the alert is dropped
  // rather than letting Close wait.
  if (notify && self && write_mu_.TryLock()) {
    common::runtime::Spawn(inner_->GetExecutor(), FlushThenClose(std::move(self), true), "tls close");
    return {};
  }
  return inner_->Close();
}

bool OpenSslStream::CloseNotifyReceived() const {
  std::lock_guard lock(mu_);
  return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

ConnectionState OpenSslStream::State() const {
  std::lock_guard lock(mu_);
  ConnectionState st;
  st.handshake_complete = SSL_is_init_finished(ssl_) == 1;
  if (!st.handshake_complete) return st;
  st.version = static_cast<uint16_t>(SSL_version(ssl_));
  st.did_resume = SSL_session_reused(ssl_) == 1;
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_)) st.cipher_suite = SSL_CIPHER_get_name(cipher);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  if (alpn) st.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (client_) {
    st.server_name = config_->server_name;
  } else if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) {
    st.server_name = name;
  }
  st.peer_certificates = peer_chain_;
  if (st.peer_certificates.empty()) {
    // A resumed session skips verification; its leaf still comes with the session.
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) st.peer_certificates.push_back(ca::ToDer(leaf));
  }
  return st;
}

size_t OpenSslStream::DecryptedPending() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(SSL_pending(ssl_));
}

std::vector<std::byte> OpenSslStream::TakeDecrypted() {
  std::lock_guard lock(mu_);
  std::vector<std::byte> out(static_cast<size_t>(SSL_pending(ssl_)));
  size_t n = 0;
  // Only what is already decrypted: the raw buffer is hidden from OpenSSL for the call.
  size_t begin = rx_begin_, end = rx_end_;
  rx_begin_ = rx_end_ = 0;
  if (!out.empty() && SSL_read_ex(ssl_, out.data(), out.size(), &n) != 1) n = 0;
  rx_begin_ = begin;
  rx_end_ = end;
  out.resize(n);
  return out;
}

std::span<const std::byte> OpenSslStream::RawPending() const {
  std::lock_guard lock(mu_);
  return std::span<const std::byte>(rx_).subspan(rx_begin_, rx_end_ - rx_begin_);
}

std::vector<std::byte> OpenSslStream::TakeRawPending() {
  std::lock_guard lock(mu_);
  std::vector<std::byte> out(rx_.begin() + static_cast<ptrdiff_t>(rx_begin_), rx_.begin() + static_cast<ptrdiff_t>(rx_end_));
  rx_begin_ = rx_end_ = 0;
  return out;
}

}  // namespace ferrox::component::tls
