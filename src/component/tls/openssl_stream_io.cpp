// The TLS stream over OpenSSL once made: the handshake steps, reads through the raw buffers, the
// records of a write and of close_notify, and what the connection state reports.
#include "component/tls/openssl_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace ferrox::component::tls {

using common::net::ConnPtr;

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

Error OpenSslStream::SealLocked(std::span<const std::byte> chunk) {
  ERR_clear_error();
  size_t written = 0;
  if (SSL_write_ex(ssl_, chunk.data(), chunk.size(), &written) != 1) {
    write_err_ = SslError(0, "write");
    tx_.clear();
    return write_err_;
  }
  return {};
}

void OpenSslStream::QueueCloseNotifyLocked() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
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
