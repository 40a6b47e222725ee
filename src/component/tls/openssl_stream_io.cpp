// The TLS stream over OpenSSL once made: the handshake, reads and writes through the raw buffers,
// the closing steps and what the connection state reports.
#include "component/tls/openssl_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "component/tls/record_drain.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::component::tls {

using common::net::ConnPtr;

namespace {

// Plaintext handed to OpenSSL per step of a large write: four full records per inner write.
constexpr size_t kWriteChunk = 4 * 16 * 1024;

constexpr std::string_view kEarlyCloseWrite = "tls: half-close before the handshake completed";

}  // namespace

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
