// The TLS stream over OpenSSL once made: the handshake steps, reads through the raw buffers, the
// records of a write and of close_notify, and what the connection state reports.
#include "component/tls/openssl_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "component/tls/engine/record.hpp"

namespace ferrox::component::tls {

using common::net::ConnPtr;

namespace {

using engine::kRecordHeaderSize;
// The longest record body OpenSSL takes (TLS 1.2's ciphertext limit).
constexpr size_t kMaxOpenSslRecordBody = engine::kMaxPlaintext + 2048;

Error OpenSslHandshakeReadError(Error err) { return err.IsEOF() ? Error::WrapText("tls: handshake: EOF", err) : err; }

}  // namespace

Task<Error> OpenSslStream::RunHandshake() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Error::Closed();
      if (ssl_ || FirstRecordMissingLocked() == 0) break;
    }
    if (Error rerr = co_await FillRaw()) co_return OpenSslHandshakeReadError(rerr);
  }
  while (true) {
    int ret = 0;
    int code = SSL_ERROR_NONE;
    Error err;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Error::Closed();
      if (!ssl_) {
        if (Error e = MakeSsl()) co_return e;
      }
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
    if (Error rerr = co_await FillRaw()) co_return OpenSslHandshakeReadError(rerr);
  }
}

size_t OpenSslStream::FirstRecordMissingLocked() {
  const size_t held = rx_end_ - rx_begin_;
  const std::byte* p = rx_.data() + rx_begin_;
  if (held > 0 && std::to_integer<uint8_t>(p[0]) != static_cast<uint8_t>(engine::ContentType::kHandshake)) return 0;
  if (held < kRecordHeaderSize) {
    rx_want_ = kRecordHeaderSize;
    return kRecordHeaderSize - held;
  }
  const size_t body = std::to_integer<size_t>(p[3]) << 8 | std::to_integer<size_t>(p[4]);
  if (body > kMaxOpenSslRecordBody) return 0;
  rx_want_ = kRecordHeaderSize + body;
  return held < rx_want_ ? rx_want_ - held : 0;
}

std::span<std::byte> OpenSslStream::RawRoomLocked() {
  const size_t held = rx_end_ - rx_begin_;
  // Never an empty room: a read into one returns nothing and would be asked again for ever.
  const size_t need = std::max(held + 1, rx_want_);
  const size_t size = std::max(need, rx_size_);
  if (rx_.capacity() < size) {
    auto bigger = common::buf::PooledBuffer::Get(size);
    if (held > 0) std::memcpy(bigger.data(), rx_.data() + rx_begin_, held);
    rx_ = std::move(bigger);
    rx_begin_ = 0;
    rx_end_ = held;
  } else if (rx_begin_ > 0 && (rx_.capacity() - rx_end_ < rx_.capacity() / 2 || rx_.capacity() - rx_begin_ < need)) {
    std::memmove(rx_.data(), rx_.data() + rx_begin_, held);
    rx_begin_ = 0;
    rx_end_ = held;
  }
  return std::span<std::byte>(rx_.data(), rx_.capacity()).subspan(rx_end_);
}

Task<Error> OpenSslStream::FillRaw() {
  std::span<std::byte> space;
  {
    std::lock_guard lock(mu_);
    space = RawRoomLocked();
  }
  IoResult r = co_await inner_->Read(space);
  std::lock_guard lock(mu_);
  rx_end_ += r.n;
  if (r.n == space.size()) rx_size_ = std::min(2 * rx_size_, kMaxRawSize);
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
  return ssl_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

ConnectionState OpenSslStream::State() const {
  std::lock_guard lock(mu_);
  ConnectionState st;
  st.handshake_complete = ssl_ && SSL_is_init_finished(ssl_) == 1;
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
  return ssl_ ? static_cast<size_t>(SSL_pending(ssl_)) : 0;
}

std::vector<std::byte> OpenSslStream::TakeDecrypted() {
  std::lock_guard lock(mu_);
  if (!ssl_) return {};
  std::vector<std::byte> out(static_cast<size_t>(SSL_pending(ssl_)));
  size_t n = 0;
  // Only what is already decrypted: the raw buffer is hidden from OpenSSL for the call.
  size_t begin = rx_begin_, end = rx_end_, want = rx_want_;
  rx_begin_ = rx_end_ = 0;
  if (!out.empty() && SSL_read_ex(ssl_, out.data(), out.size(), &n) != 1) n = 0;
  rx_begin_ = begin;
  rx_end_ = end;
  rx_want_ = want;
  out.resize(n);
  return out;
}

std::span<const std::byte> OpenSslStream::RawPending() const {
  std::lock_guard lock(mu_);
  return std::span<const std::byte>(rx_.data() + rx_begin_, rx_end_ - rx_begin_);
}

std::vector<std::byte> OpenSslStream::TakeRawPending() {
  std::lock_guard lock(mu_);
  std::vector<std::byte> out(rx_.data() + rx_begin_, rx_.data() + rx_end_);
  rx_begin_ = rx_end_ = 0;
  rx_want_ = 0;
  return out;
}

}  // namespace ferrox::component::tls
