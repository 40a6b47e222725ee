/*
 * Runs the record layer of a TLS connection for either end, along with what follows the handshake:
 * tickets, key updates, alerts. FillRaw reads into rx_, ReadRecord opens one record there, and
 * Read hands out plaintext, with DeliverLocked opening further buffered records straight into the
 * caller's buffer. Within rx_, rx_begin_ to rx_end_ is raw input and plain_begin_ to plain_end_ is
 * plaintext not yet delivered. Output is sealed into tx_ by QueueRecords and sent by DrainTx. mu_
 * guards this state and is released before waiting on the inner connection, while write_mu_
 * decides who sends. With quic_ set, secrets and handshake messages go to its callbacks instead of
 * into records.
 */
#include "component/tls/engine/engine_stream.hpp"

#include <cstring>

#include "common/runtime/runtime.hpp"
#include "component/tls/engine/wire.hpp"
#include "component/tls/reality_options.hpp"
#include "component/tls/record_drain.hpp"
#include "component/tls/session_cache.hpp"

namespace ferrox::component::tls::engine {

using common::net::ConnPtr;

namespace stream_detail {

// Room for several full records per read of the inner connection; a peer sending in bulk (a read
// filled all the room there was) gets more, up to the largest size, so that one read takes more.
constexpr size_t kRawBufferSize = 64 * 1024;
constexpr size_t kLargestRawBufferSize = 256 * 1024;

}  // namespace stream_detail

using namespace stream_detail;

EngineStream::EngineStream(Private, ConnPtr inner, ConfigPtr config, bool client, Recipe recipe)
    : RecordStream(std::move(inner)), config_(std::move(config)), client_(client), recipe_(std::move(recipe)), rx_(kRawBufferSize) {}

// Both factories turn away a null connection or configuration, so the methods below use inner_ and
// config_ without checking.
Result<EngineStreamPtr> EngineStream::Client(ConnPtr inner, ConfigPtr config, Recipe recipe) {
  if (!inner || !config) return Error::New("tls: no connection or configuration");
  if (Error e = RefuseUnbuiltHandshakes(*config, true, true)) return e;
  return std::make_shared<EngineStream>(Private{}, std::move(inner), std::move(config), true, std::move(recipe));
}

Result<EngineStreamPtr> EngineStream::Server(ConnPtr inner, ConfigPtr config) {
  if (!inner || !config) return Error::New("tls: no connection or configuration");
  if (Error e = RefuseUnbuiltHandshakes(*config, false, true)) return e;
  return std::make_shared<EngineStream>(Private{}, std::move(inner), std::move(config), false, Recipe{});
}

Task<Error> EngineStream::RunHandshake() {
  co_return client_ ? co_await RunClientHandshake() : co_await RunServerHandshake();
}

// The first fatal error is kept: Fail may have stored one already, and later reads should report
// the original cause.
void EngineStream::OnHandshakeDone(const Error& err) {
  std::lock_guard lock(mu_);
  if (err && !fatal_) fatal_ = err;
  state_.handshake_complete = !err;
}

ConnectionState EngineStream::State() const {
  std::lock_guard lock(mu_);
  // Until the handshake succeeds the caller sees an empty state, not values negotiated but not yet
  // confirmed.
  if (!state_.handshake_complete) return {};
  return state_;
}

// Hashes the whole transcript so far on each call, and needs suite_ to be chosen already.
Bytes EngineStream::TranscriptHash() const { return Digest(suite_->hash, transcript_); }

// The secret is kept beside the cipher because a KeyUpdate derives the next one from it. Under
// QUIC each call moves up one QuicLevel, so secrets have to be installed in the order of the
// levels, each once.
void EngineStream::SetReadSecret(ByteView secret) {
  read_secret_.assign(secret.begin(), secret.end());
  if (quic_) {
    quic_->secret(false, static_cast<QuicLevel>(++quic_read_level_), *suite_, secret);
    return;
  }
  std::lock_guard lock(mu_);
  read_cipher_ = std::make_unique<RecordCipher>(*suite_, secret, false);
}

// Affects only what is queued from now on; records already in tx_ stay sealed under the earlier
// key. Under QUIC the same counter also labels the handshake messages in QueueRecords.
void EngineStream::SetWriteSecret(ByteView secret) {
  write_secret_.assign(secret.begin(), secret.end());
  if (quic_) {
    quic_->secret(true, static_cast<QuicLevel>(++quic_write_level_), *suite_, secret);
    return;
  }
  std::lock_guard lock(mu_);
  write_cipher_ = std::make_unique<RecordCipher>(*suite_, secret, true);
}

// Splits `data` into records of at most kMaxPlaintext bytes: at the protocol's 16384, 40000 bytes
// become 16384, 16384 and 7232. The do-while makes empty data still produce one record. It changes
// tx_ and the cipher without locking, so the caller must hold mu_ where others may use them.
void EngineStream::QueueRecords(ContentType type, ByteView data) {
  if (quic_) {
    // The level is the one of the write secret when the message was made, not when it leaves.
    if (type == ContentType::kHandshake) quic_->send(static_cast<QuicLevel>(quic_write_level_), data);
    // QUIC takes only the alert code, the second byte; the level is dropped, as is any other kind
    // of content.
    if (type == ContentType::kAlert && data.size() == 2) quic_->alert(static_cast<AlertCode>(data[1]));
    return;
  }
  do {
    ByteView piece = data.first(std::min(data.size(), kMaxPlaintext));
    data = data.subspan(piece.size());
    if (write_cipher_) {
      write_cipher_->Seal(type, piece, 0, tx_);
    } else {
      const size_t start = tx_.size();
      tx_.resize(start + kRecordHeaderSize + piece.size());
      uint8_t* p = tx_.data() + start;
      p[0] = static_cast<uint8_t>(type);
      p[1] = static_cast<uint8_t>(record_version_ >> 8);
      p[2] = static_cast<uint8_t>(record_version_);
      p[3] = static_cast<uint8_t>(piece.size() >> 8);
      p[4] = static_cast<uint8_t>(piece.size());
      if (!piece.empty()) std::memcpy(p + kRecordHeaderSize, piece.data(), piece.size());
    }
  } while (!data.empty());
}

void EngineStream::QueueAlert(AlertCode code) {
  // Level 1 is a warning and 2 is fatal. OnAlert ignores the level on the receiving side and goes
  // by the code alone.
  const uint8_t level = code == AlertCode::kCloseNotify || code == AlertCode::kUserCanceled ? 1 : 2;
  QueueRecords(ContentType::kAlert, std::array<uint8_t, 2>{level, static_cast<uint8_t>(code)});
}

void EngineStream::QueueKeyUpdate(bool request_peer) {
  Bytes msg = HandshakeMessage(HandshakeType::kKeyUpdate, std::array<uint8_t, 1>{request_peer ? uint8_t{1} : uint8_t{0}});
  // The message has to be sealed before the key changes: the peer opens it with the old key and
  // only then moves on. Sealed under the new key, it could not be read. Everything queued
  // afterwards uses the new one.
  QueueRecords(ContentType::kHandshake, msg);
  write_secret_ = schedule_->NextTrafficSecret(write_secret_);
  write_cipher_ = std::make_unique<RecordCipher>(*suite_, write_secret_, true);
}

Result<Bytes> EngineStream::ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const {
  // The second test covers a finished handshake that left no exporter secret.
  if (!HandshakeComplete() || exporter_master_.empty()) return Error::New("tls: handshake not complete");
  return schedule_->Export(exporter_master_, label, context, length);
}

std::optional<Fault> EngineStream::TakeQuicParams(const std::optional<Bytes>& params) {
  if (!params) return Fault{AlertCode::kMissingExtension, "the peer sent no QUIC transport parameters"};
  if (auto refused = quic_->peer_params(*params)) return Fault{AlertCode::kIllegalParameter, *refused};
  return std::nullopt;
}

Error EngineStream::FaultError(const Fault& f) const {
  std::string text = "tls: " + f.text;
  // A cause stays wrapped under the text, so an unexpected end of the connection remains visible
  // beneath the TLS message.
  return f.cause ? Error::Wrap(text, f.cause) : Error::New(text);
}

// A Fault is something we found wrong, so the peer is sent an alert; a plain Error, such as a
// broken connection or the peer's own alert, is only recorded. fatal_ keeps the first error, while
// the caller gets this one. mu_ is released before the drain, since that may wait.
Task<Error> EngineStream::Fail(Failure f) {
  Error err;
  if (auto* fault = std::get_if<Fault>(&f)) {
    err = FaultError(*fault);
    {
      std::lock_guard lock(mu_);
      QueueAlert(fault->alert);
    }
    // A writer stuck on a peer that reads nothing keeps the alert; it goes out when it can.
    if (write_mu_.TryLock()) co_await DrainTx(true);
  } else {
    err = std::get<Error>(f);
  }
  std::lock_guard lock(mu_);
  if (!fatal_) fatal_ = err;
  co_return err;
}

// Turns an alert into the error the reader sees. Only close_notify becomes an EOF, which marks an
// orderly end; every other code is an error, even at warning level.
Error EngineStream::OnAlert(ByteView content) {
  if (content.size() != 2) return Error::New("tls: malformed alert");
  auto code = static_cast<AlertCode>(content[1]);
  if (code == AlertCode::kCloseNotify) {
    close_notify_.store(true, std::memory_order_release);
    return Error::EOF_();
  }
  if (code == AlertCode::kUserCanceled) return Error::New("tls: the peer canceled the connection");
  return Error::Format("tls: the peer sent alert {} ({})", static_cast<int>(code), AlertText(code));
}

// Reads once from the inner connection into the free end of rx_. The buffer doubles from 64 KiB to
// 128 and then 256, each time only after a read that filled all the space. Only one reader may be
// here at a time: rx_end_ advances after the wait, so a second one would be given the same space.
Task<Error> EngineStream::FillRaw() {
  std::span<uint8_t> space;
  {
    std::lock_guard lock(mu_);
    if (plain_begin_ == plain_end_) plain_begin_ = plain_end_ = 0;
    // Nothing points into the buffer here but indexes: it may move.
    if (rx_filled_ && rx_.size() < kLargestRawBufferSize) rx_.resize(std::min(2 * rx_.size(), kLargestRawBufferSize));
    // Decrypted data still waiting pins the buffer; it is handed out before the next fill.
    if (plain_end_ == 0 && rx_begin_ > 0 && rx_.size() - rx_end_ < kMaxCiphertext + kRecordHeaderSize) {
      // Moves the unread raw bytes to the front when a largest record would no longer fit behind
      // them. This is skipped while plaintext waits, because its indexes would then point at the
      // wrong bytes.
      std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
      rx_end_ -= rx_begin_;
      rx_begin_ = 0;
    }
    space = std::span<uint8_t>(rx_).subspan(rx_end_);
  }
  IoResult r = co_await inner_->Read(std::as_writable_bytes(space));
  std::lock_guard lock(mu_);
  rx_end_ += r.n;
  rx_filled_ = r.n == space.size();
  if (r.err && r.n > 0) {
    read_err_ = r.err;  // bytes first; the error on the next fill
    co_return Error{};
  }
  co_return r.err;
}

namespace stream_detail {

// Opens `body` with `mask` XORed into its first bytes; when that fails, as received. `masked`
// tells which one opened.
std::variant<RecordCipher::Opened, Fault> OpenFirstMasked(RecordCipher& cipher, const std::array<uint8_t, 16>& mask,
                                                         ByteView header, std::span<uint8_t> body, bool& masked) {
  // Opening works in place and a failed try leaves garbage, so the second try needs the received
  // bytes back. It also relies on the failed try not advancing the cipher's record count.
  const Bytes original(body.begin(), body.end());
  for (size_t i = 0; i < std::min(mask.size(), body.size()); ++i) body[i] ^= mask[i];
  auto opened = cipher.Open(header, body);
  masked = std::holds_alternative<RecordCipher::Opened>(opened);
  if (masked) return opened;
  std::copy(original.begin(), original.end(), body.begin());
  return cipher.Open(header, body);
}

}  // namespace stream_detail

// Opens a record the caller holds, header and body together, in place. It shares read_cipher_ with
// ReadRecord, so records must be passed in the order the peer sealed them. A failure is only
// returned: no alert is queued and fatal_ stays as it was.
Result<RecordCipher::Opened> EngineStream::OpenRecord(std::span<uint8_t> record) {
  std::lock_guard lock(mu_);
  if (!read_cipher_ || record.size() < kRecordHeaderSize) return Error::New("tls: no record to open");
  auto opened = read_cipher_->Open(record.first(kRecordHeaderSize), record.subspan(kRecordHeaderSize));
  if (auto* f = std::get_if<Fault>(&opened)) return Error::New("tls: " + f->text);
  return std::get<RecordCipher::Opened>(opened);
}

// Returns the next record, preferring one parked by DeliverLocked, then what rx_ already holds,
// then a pending read error, and only then reading more. The returned content is a view into rx_,
// valid until the next fill, which may move or overwrite the buffer. Failures are returned as they
// are; sending an alert is left to Fail.
Task<std::variant<EngineStream::Record, EngineStream::Failure>> EngineStream::ReadRecord() {
  using stream_detail::OpenFirstMasked;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Failure(Error::Closed());
      if (next_record_) co_return *std::exchange(next_record_, std::nullopt);
      const size_t avail = rx_end_ - rx_begin_;
      if (avail >= kRecordHeaderSize) {
        uint8_t* p = rx_.data() + rx_begin_;
        auto type = static_cast<ContentType>(p[0]);
        // Big-endian length: bytes 01 and 2c give 300.
        const size_t len = static_cast<size_t>(p[3]) << 8 | p[4];
        if (type < ContentType::kChangeCipherSpec || type > ContentType::kApplicationData || p[1] != 0x03) {
          co_return Failure(Fault{AlertCode::kDecodeError, "not a TLS record"});
        }
        const bool protected_record = read_cipher_ && type == ContentType::kApplicationData;
        // Judged from the header alone, so an oversized record fails at once rather than after its
        // body has been buffered.
        if (len > (protected_record ? kMaxCiphertext : kMaxPlaintext)) {
          co_return Failure(Fault{AlertCode::kRecordOverflow, "record overflow"});
        }
        if (avail >= kRecordHeaderSize + len) {
          ByteView header(p, kRecordHeaderSize);
          std::span<uint8_t> body(p + kRecordHeaderSize, len);
          // Consumed before it is opened, whatever the outcome. The bytes stay in place, since
          // nothing writes to rx_ before the next fill.
          rx_begin_ += kRecordHeaderSize + len;
          if (type == ContentType::kChangeCipherSpec) {
            // The compatibility record: once, during the handshake, exactly one byte 01.
            if (HandshakeDone() || len != 1 || body[0] != 1) {
              co_return Failure(Fault{AlertCode::kUnexpectedMessage, "unexpected change_cipher_spec"});
            }
            continue;
          }
          if (protected_record) {
            auto opened = pending_mask_ ? OpenFirstMasked(*read_cipher_, *pending_mask_, header, body, first_record_masked_)
                                        : read_cipher_->Open(header, body);
            // The mask applies to the first protected record alone, whether or not it opened.
            pending_mask_.reset();
            if (auto* f = std::get_if<Fault>(&opened)) co_return Failure(std::move(*f));
            auto o = std::get<RecordCipher::Opened>(opened);
            if (o.type == ContentType::kChangeCipherSpec) {
              co_return Failure(Fault{AlertCode::kUnexpectedMessage, "protected change_cipher_spec"});
            }
            // The content is shorter than the body: the inner type byte, any padding and the tag
            // lie behind it.
            co_return Record{o.type, body.first(o.length)};
          }
          // Unprotected records: alerts at any time (a peer that failed before it had keys),
          // handshake records only before keys, application data never.
          if (type == ContentType::kApplicationData || (type == ContentType::kHandshake && read_cipher_)) {
            co_return Failure(Fault{AlertCode::kUnexpectedMessage, "unprotected record after the keys changed"});
          }
          if (len == 0) co_return Failure(Fault{AlertCode::kDecodeError, "empty record"});
          co_return Record{type, body};
        }
      }
      // Looked at only when no whole record is left, because FillRaw can take in bytes together
      // with an error. An EOF after part of a record is a truncation; with nothing left over it is
      // passed on unchanged.
      if (read_err_) {
        if (read_err_.IsEOF() && avail > 0) {
          co_return Failure(Fault{AlertCode::kDecodeError, "connection ended inside a record", Error::UnexpectedEOF()});
        }
        co_return Failure(read_err_);
      }
    }
    if (Error e = co_await FillRaw()) {
      std::lock_guard lock(mu_);
      // Stored rather than returned, so the next round judges it along with the bytes still
      // buffered.
      read_err_ = e;
    }
  }
}

Task<std::variant<HandshakeBuffer::Message, EngineStream::Failure>> EngineStream::ReadHandshakeMessage() {
  while (true) {
    // Asks the buffer first, as one record can hold several messages and one message can span
    // several records.
    auto next = hs_buf_.Next();
    if (!next) co_return Failure(Fault{AlertCode::kDecodeError, next.error().Message().substr(5)});
    if (*next) co_return **next;
    auto rec = co_await ReadRecord();
    if (auto* f = std::get_if<Failure>(&rec)) co_return std::move(*f);
    auto& r = std::get<Record>(rec);
    if (r.type == ContentType::kAlert) co_return Failure(OnAlert(r.content));
    if (r.type != ContentType::kHandshake) {
      co_return Failure(Fault{AlertCode::kUnexpectedMessage, "unexpected record during the handshake"});
    }
    hs_buf_.Append(r.content);
  }
}

std::optional<Fault> EngineStream::OnPostHandshake(const HandshakeBuffer::Message& m) {
  switch (m.type) {
    case HandshakeType::kKeyUpdate: {
      auto request = ParseKeyUpdate(m.body);
      if (!request) return Fault{AlertCode::kDecodeError, "malformed KeyUpdate"};
      // Every record after this message is under the next key. DeliverLocked stops at a handshake
      // record for this reason, so none of them is opened too early with the old key.
      read_secret_ = schedule_->NextTrafficSecret(read_secret_);
      std::lock_guard lock(mu_);
      read_cipher_ = std::make_unique<RecordCipher>(*suite_, read_secret_, false);
      // The answer never requests an update itself; otherwise two peers would keep answering each
      // other without end.
      if (*request && !write_shut_ && !closed_) QueueKeyUpdate(false);
      return std::nullopt;
    }
    case HandshakeType::kNewSessionTicket: {
      if (!client_) return Fault{AlertCode::kUnexpectedMessage, "NewSessionTicket from a client"};
      auto t = ParseNewSessionTicket(m.body);
      if (!t) return Fault{AlertCode::kDecodeError, "malformed NewSessionTicket"};
      // A lifetime of 0 tells the client not to keep the ticket.
      if (!config_->client_session_cache || t->lifetime == 0) return std::nullopt;
      auto s = std::make_shared<Session>();
      s->cipher_suite = suite_->id;
      // The ticket's nonce goes into the derivation, so several tickets of one connection get
      // different keys from the same resumption secret.
      s->psk = schedule_->TicketPsk(resumption_master_, t->nonce);
      s->ticket = std::move(t->ticket);
      s->age_add = t->age_add;
      s->received = std::chrono::steady_clock::now();
      // Seven days at most, whatever the server says.
      s->lifetime = std::chrono::seconds(std::min<uint32_t>(t->lifetime, 7 * 24 * 3600));
      {
        std::lock_guard lock(mu_);
        s->alpn = state_.negotiated_protocol;
        s->peer_certificates = state_.peer_certificates;
      }
      // Sessions are stored under the server name, or the peer's address when no name is
      // configured, so a later lookup has to form its key the same way.
      config_->client_session_cache->PutOwn(config_->server_name.empty() ? inner_->RemoteAddr().String() : config_->server_name, std::move(s));
      return std::nullopt;
    }
    default:
      return Fault{AlertCode::kUnexpectedMessage, "unexpected handshake message after the handshake"};
  }
}

// Copies out waiting plaintext first, then opens whole buffered records directly into `buf`,
// saving a copy. It never reads from the connection, and returns 0 when nothing is ready. The
// caller holds mu_.
size_t EngineStream::DeliverLocked(std::span<std::byte> buf) {
  auto* out = reinterpret_cast<uint8_t*>(buf.data());
  size_t n = std::min(buf.size(), plain_end_ - plain_begin_);
  if (n > 0) std::memcpy(out, rx_.data() + plain_begin_, n);
  plain_begin_ += n;
  if (plain_begin_ < plain_end_) return n;
  plain_begin_ = plain_end_ = 0;
  // The first masked record is left to ReadRecord, which knows how to try it, and nothing is
  // opened past a parked record, which must be handled first.
  while (n < buf.size() && read_cipher_ && !pending_mask_ && !next_record_ && !fatal_) {
    const size_t avail = rx_end_ - rx_begin_;
    uint8_t* p = rx_.data() + rx_begin_;
    if (avail < kRecordHeaderSize) break;
    const size_t len = static_cast<size_t>(p[3]) << 8 | p[4];
    // Anything unusual is ReadRecord's to judge.
    if (p[0] != static_cast<uint8_t>(ContentType::kApplicationData) || p[1] != 0x03 || len > kMaxCiphertext ||
        avail < kRecordHeaderSize + len) {
      break;
    }
    ByteView header(p, kRecordHeaderSize);
    std::span<uint8_t> body(p + kRecordHeaderSize, len);
    // Into the caller's buffer as far as it has room; the rest of the record in place.
    const size_t room = buf.size() - n;
    auto opened = read_cipher_->Open(header, body, out + n, room);
    rx_begin_ += kRecordHeaderSize + len;
    if (auto* f = std::get_if<Fault>(&opened)) {
      // Parked rather than returned, so the bytes already placed in `buf` reach the caller first;
      // the next ReadRecord reports the fault.
      next_record_ = Failure(std::move(*f));
      break;
    }
    const auto o = std::get<RecordCipher::Opened>(opened);
    const size_t k = std::min(room, o.length);
    if (o.type != ContentType::kApplicationData) {
      if (o.type == ContentType::kChangeCipherSpec) {
        next_record_ = Failure(Fault{AlertCode::kUnexpectedMessage, "protected change_cipher_spec"});
        break;
      }
      // ReadRecord's callers want the content whole, where the record was.
      if (k > 0) std::memcpy(body.data(), out + n, k);
      next_record_ = Record{o.type, body.first(o.length)};
      break;
    }
    n += k;
    if (k < o.length) {
      // The caller's buffer is full and the rest of the record waits in rx_. With room for 1000
      // bytes and 1400 of content, 1000 are in `buf` and the last 400 start 1000 bytes into the
      // body. The loop then ends, as n equals the buffer size.
      plain_begin_ = static_cast<size_t>(body.data() - rx_.data()) + k;
      plain_end_ = plain_begin_ + o.length - k;
    }
  }
  return n;
}

Task<IoResult> EngineStream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  if (Error e = co_await Handshake()) co_return IoResult{0, e};
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return IoResult{0, Error::Closed()};
      // Plaintext goes out before any stored error, so data received ahead of a failure is not
      // lost.
      if (size_t n = DeliverLocked(buf)) co_return IoResult{n, {}};
      if (fatal_) co_return IoResult{0, fatal_};
    }
    auto rec = co_await ReadRecord();
    if (auto* f = std::get_if<Failure>(&rec)) co_return IoResult{0, co_await Fail(std::move(*f))};
    auto& r = std::get<Record>(rec);
    switch (r.type) {
      case ContentType::kApplicationData: {
        std::lock_guard lock(mu_);
        // Only marks the range; the next round copies it out. An empty record leaves the range
        // empty, so the loop reads on instead of returning 0 bytes without an error.
        plain_begin_ = static_cast<size_t>(r.content.data() - rx_.data());
        plain_end_ = plain_begin_ + r.content.size();
        break;
      }
      case ContentType::kHandshake: {
        hs_buf_.Append(r.content);
        // A record may carry several messages; an incomplete one stays in hs_buf_ until the next
        // handshake record.
        while (true) {
          auto next = hs_buf_.Next();
          if (!next) co_return IoResult{0, co_await Fail(Fault{AlertCode::kDecodeError, "handshake message too large"})};
          if (!*next) break;
          if (auto fault = OnPostHandshake(**next)) co_return IoResult{0, co_await Fail(std::move(*fault))};
        }
        // A KeyUpdate answer goes out now unless a writer is busy (it takes it along).
        if (write_mu_.TryLock()) co_await DrainTx(true);
        break;
      }
      case ContentType::kAlert: {
        Error err = OnAlert(r.content);
        std::lock_guard lock(mu_);
        if (!fatal_) fatal_ = err;
        co_return IoResult{0, err};
      }
      default:
        co_return IoResult{0, co_await Fail(Fault{AlertCode::kUnexpectedMessage, "unexpected record"})};
    }
  }
}

Error EngineStream::SealLocked(std::span<const std::byte> chunk) {
  QueueRecords(ContentType::kApplicationData, std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  return {};
}

void EngineStream::QueueCloseNotifyLocked() { QueueAlert(AlertCode::kCloseNotify); }

Task<Error> EngineStream::UpdateKeys(bool request_peer) {
  if (Error e = co_await Handshake()) co_return e;
  // Waits for its turn to send before taking mu_, and checks the state only afterwards, since the
  // stream may have been closed or its write side shut in the meantime. The error path unlocks
  // here; otherwise the lock is left to DrainTx.
  if (!co_await write_mu_.Lock()) co_return Error::Canceled();
  {
    std::lock_guard lock(mu_);
    Error err = closed_ ? Error::Closed() : write_shut_ ? Error::New(std::string(kWriteShutText)) : write_err_;
    if (err) {
      write_mu_.Unlock();
      co_return err;
    }
    QueueKeyUpdate(request_peer);
  }
  co_return co_await DrainTx(true);
}

size_t EngineStream::DecryptedPending() const {
  std::lock_guard lock(mu_);
  return plain_end_ - plain_begin_;
}

// These bytes precede the ones from TakeRawPending in the stream, so a caller taking both must use
// these first.
std::vector<std::byte> EngineStream::TakeDecrypted() {
  std::lock_guard lock(mu_);
  auto* p = reinterpret_cast<const std::byte*>(rx_.data());
  std::vector<std::byte> out(p + plain_begin_, p + plain_end_);
  plain_begin_ = plain_end_ = 0;
  return out;
}

// The lock covers only the making of the view. It points into rx_, so it holds until the next fill
// or take.
std::span<const std::byte> EngineStream::RawPending() const {
  std::lock_guard lock(mu_);
  return std::as_bytes(std::span(rx_)).subspan(rx_begin_, rx_end_ - rx_begin_);
}

// Hands over input not yet opened, possibly ending in a partial record. Call TakeDecrypted first:
// with the indexes back at 0, a later fill writes from the front of rx_, where plaintext may still
// wait.
std::vector<std::byte> EngineStream::TakeRawPending() {
  std::lock_guard lock(mu_);
  auto* p = reinterpret_cast<const std::byte*>(rx_.data());
  std::vector<std::byte> out(p + rx_begin_, p + rx_end_);
  rx_begin_ = rx_end_ = 0;
  return out;
}

Bytes EngineStream::SentClientHello() const { return sent_hello_; }

Bytes EngineStream::EchRetryConfigs() const {
  std::lock_guard lock(mu_);
  return ech_retry_configs_;
}

}  // namespace ferrox::component::tls::engine
