/*
 * Seals outgoing bytes into records and opens incoming ones, both in place in buffers owned by the
 * connection. Write splits its input, seals each piece and hands it to the carrier; Read collects
 * one whole record with FillTo, has OpenRecord check it, and serves the plaintext over as many
 * calls as the caller needs. Each direction caches the cipher of its current epoch and asks
 * NewEpochAead for another when the epoch differs. Objects come from New, which sets the base keys
 * and the starting position before any traffic.
 */
#include "transport/sudoku/crypto/record_conn.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace ferrox::transport::sudoku::crypto {
namespace {

namespace frame = common::frame;

constexpr size_t kHeaderSize = 12;  // epoch and sequence: the nonce and the additional data
// The length prefix plus the largest value it can hold, so a receive buffer of this size fits
// whatever length a record announces.
constexpr size_t kMaxRecord = 2 + 65535;
// Separates the epoch keys from every other use of the base keys.
constexpr std::string_view kEpochLabel = "sudoku-rec-key";
// The label is part of the HMAC input, so changing it gives other keys and the two ends no longer
// understand each other.
static_assert(kEpochLabel.size() == 14);

Error ValidateBaseKey(std::span<const uint8_t> key) {
  if (key.size() < 32) return Error::Format("need at least 32 bytes, got {}", key.size());
  return {};
}

Error ValidateKeys(std::string_view method, std::span<const uint8_t> send, std::span<const uint8_t> recv) {
  if (method == "none") return {};
  if (Error e = ValidateBaseKey(send)) return Error::Wrap("invalid send base key", e);
  if (Error e = ValidateBaseKey(recv)) return Error::Wrap("invalid recv base key", e);
  return {};
}

// Draws again until the value is neither 0 nor all ones; a uint32_t result lies in 1 to
// 4294967294.
template <typename T>
T RandomNonZero() {
  for (;;) {
    std::array<std::byte, sizeof(T)> b{};
    frame::RandomBytes(b);
    T v = 0;
    for (std::byte x : b) v = static_cast<T>(v << 8 | static_cast<uint8_t>(x));
    if (v != 0 && v != static_cast<T>(~T{0})) return v;
  }
}

// Writes the low n bytes of v, most significant first, and drops higher ones: 300 with n = 2
// becomes 01 2c.
void PutBE(std::byte* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::byte>(v);
}
uint64_t GetBE(const std::byte* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

// passthrough_ looks at method_, since the parameter has been moved from by then; this relies on
// method_ being declared first in the class.
RecordConn::RecordConn(common::net::ConnPtr carrier, std::string method)
    : LayerConn(std::move(carrier)), method_(std::move(method)), passthrough_(method_ == "none") {}

Result<std::shared_ptr<RecordConn>> RecordConn::New(common::net::ConnPtr carrier, std::string_view method,
                                                    std::span<const uint8_t> send_key,
                                                    std::span<const uint8_t> recv_key) {
  if (!carrier) return Error::New("nil conn");
  // The default is filled in before the key check, so an empty name needs full-length keys just as
  // the named cipher does.
  if (method.empty()) method = "chacha20-poly1305";
  if (Error e = ValidateKeys(method, send_key, recv_key)) return e;
  auto c = std::make_shared<RecordConn>(std::move(carrier), std::string(method));
  c->send_base_.assign(send_key.begin(), send_key.end());
  c->recv_base_.assign(recv_key.begin(), recv_key.end());
  if (Error e = c->ResetTrafficState()) return e;
  return c;
}

// Leaves the base keys and cached ciphers alone. With recv_initialized_ false, the next record
// that opens sets the receive position, because the peer starts at a random one. Callers must hold
// both locks or be the sole owner, as New is.
Error RecordConn::ResetTrafficState() {
  send_epoch_ = RandomNonZero<uint32_t>();
  send_seq_ = RandomNonZero<uint64_t>();
  send_bytes_ = 0;
  send_epoch_updates_ = 0;
  recv_epoch_ = 0;
  recv_seq_ = 0;
  recv_initialized_ = false;
  return {};
}

Result<frame::AeadPtr> NewEpochAead(std::string_view method, std::span<const uint8_t> base, uint32_t epoch) {
  std::array<uint8_t, 4> be{static_cast<uint8_t>(epoch >> 24), static_cast<uint8_t>(epoch >> 16),
                            static_cast<uint8_t>(epoch >> 8), static_cast<uint8_t>(epoch)};
  std::string msg(kEpochLabel);
  // The method name goes into the key, so two ciphers under one base key and epoch get different
  // keys. For "aes-128-gcm" the message is 14 + 11 + 4 = 29 bytes.
  msg += method;
  msg.append(reinterpret_cast<const char*>(be.data()), be.size());
  std::array<std::byte, 32> key{};
  unsigned len = 0;
  HMAC(EVP_sha256(), base.data(), static_cast<int>(base.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), reinterpret_cast<unsigned char*>(key.data()), &len);
  const bool gcm = method == "aes-128-gcm";
  if (!gcm && method != "chacha20-poly1305") return Error::Format("unsupported cipher: {}", method);
  // AES-128 takes the first 16 bytes of the 32-byte digest; ChaCha20 takes them all.
  auto aead = gcm ? frame::NewAesGcm(std::span(key).first(16)) : frame::NewChacha20Poly1305(key);
  // The record header serves as the nonce, so a cipher with another nonce size cannot work with
  // this format.
  if (aead && (*aead)->NonceSize() != 12) {
    const size_t size = (*aead)->NonceSize();
    return gcm ? Error::Format("unexpected gcm nonce size: {}", size)
               : Error::Format("unexpected chacha nonce size: {}", size);
  }
  return aead;
}

// The lock spans the whole call, so the records of two writers do not interleave. On failure the
// count covers the plaintext of the records the carrier took completely.
Task<IoResult> RecordConn::Write(std::span<const std::byte> data) {
  if (passthrough_) co_return co_await inner_->Write(data);
  if (data.empty()) co_return IoResult{};
  auto guard = co_await write_mu_.ScopedLock();
  size_t done = 0;
  while (done < data.size()) {
    if (!send_aead_ || send_aead_epoch_ != send_epoch_) {
      auto aead = NewEpochAead(method_, send_base_, send_epoch_);
      if (!aead) co_return IoResult{done, aead.error()};
      send_aead_ = std::move(*aead);
      send_aead_epoch_ = send_epoch_;
    }
    // With the 16-byte tag this allows 65507 bytes, and 12 + 65507 + 16 = 65535 just fits the
    // two-byte length. A write of 100000 bytes becomes records of 65507 and 34493.
    const size_t n = std::min(data.size() - done, size_t{65523} - frame::kTagSize);
    const size_t body = kHeaderSize + n + frame::kTagSize;
    if (tx_.size() < 2 + body) tx_.resize(2 + body);
    PutBE(tx_.data(), body, 2);
    PutBE(tx_.data() + 2, send_epoch_, 4);
    // The number is used up before the carrier write, so a failed write does not lead to the same
    // nonce sealing other data.
    PutBE(tx_.data() + 6, send_seq_++, 8);
    std::memcpy(tx_.data() + 2 + kHeaderSize, data.data() + done, n);
    const std::span<const std::byte> header(tx_.data() + 2, kHeaderSize);
    send_aead_->Seal(header, std::span(tx_.data() + 2 + kHeaderSize, n + frame::kTagSize), n, header);
    IoResult r = co_await inner_->Write(std::span(tx_.data(), 2 + body));
    if (r.err) co_return IoResult{done, r.err};
    done += n;
    send_bytes_ += static_cast<int64_t>(n);
    // The total is compared with growing multiples of the budget: the first change comes at
    // 33554432 bytes, the second at 67108864. The check follows a whole record, so an epoch may
    // run over by less than one record.
    if (kEpochBudget > 0 && send_bytes_ >= kEpochBudget * (int64_t{send_epoch_updates_} + 1)) {
      ++send_epoch_;
      ++send_epoch_updates_;
      send_seq_ = RandomNonZero<uint64_t>();
    }
  }
  co_return IoResult{done, {}};
}

// rx_ must already be large enough for want. Progress lives in rx_have_, so a later call continues
// where a failed one stopped. An end of stream before the first byte is passed on as such, but
// inside a record it becomes an unexpected end; an error that arrives with the last wanted bytes
// is ignored.
Task<Error> RecordConn::FillTo(size_t want) {
  while (rx_have_ < want) {
    IoResult r = co_await inner_->Read(std::span(rx_.data() + rx_have_, want - rx_have_));
    rx_have_ += r.n;
    if (r.err) {
      if (r.err.IsEOF() && rx_have_ > 0 && rx_have_ < want) co_return Error::UnexpectedEOF();
      if (rx_have_ < want) co_return r.err;
    }
  }
  co_return Error{};
}

// Expects a complete record in rx_ with at least a full header. The receive position moves only
// after the tag has been verified, so a record that fails to open leaves the expected epoch and
// sequence as they were.
Error RecordConn::OpenRecord() {
  std::byte* hdr = rx_.data() + 2;
  const auto epoch = static_cast<uint32_t>(GetBE(hdr, 4));
  const uint64_t seq = GetBE(hdr + 4, 8);
  if (recv_initialized_) {
    if (epoch < recv_epoch_) return Error::Format("replayed epoch: got {} want >={}", epoch, recv_epoch_);
    if (epoch == recv_epoch_ && seq != recv_seq_) {
      return Error::Format("out of order: epoch={} got={} want={}", epoch, seq, recv_seq_);
    }
    // The subtraction cannot wrap, because lower epochs have been refused above. From epoch 100,
    // 108 is still accepted and 109 is not. A later epoch may begin at any sequence, as the sender
    // draws a new one.
    if (epoch - recv_epoch_ > 8) return Error::Format("epoch jump too large: got={} want<={}", epoch - recv_epoch_, 8);
  }
  if (!recv_aead_ || recv_aead_epoch_ != epoch) {
    auto aead = NewEpochAead(method_, recv_base_, epoch);
    if (!aead) return aead.error();
    recv_aead_ = std::move(*aead);
    recv_aead_epoch_ = epoch;
  }
  const std::span<const std::byte> header(hdr, kHeaderSize);
  std::span<std::byte> sealed(hdr + kHeaderSize, rx_have_ - 2 - kHeaderSize);
  if (sealed.size() < frame::kTagSize || !recv_aead_->Open(header, sealed, header)) {
    return Error::Wrap(fmt::format("decryption failed: epoch={} seq={}", epoch, seq), frame::ErrOpen());
  }
  recv_epoch_ = epoch;
  recv_seq_ = seq + 1;
  recv_initialized_ = true;
  plain_begin_ = 2 + kHeaderSize;
  // The plaintext now lies where the ciphertext was. For 5 bytes of it the record takes 35 bytes,
  // and the pending range is 14 to 19.
  plain_end_ = rx_have_ - frame::kTagSize;
  return {};
}

Task<IoResult> RecordConn::Read(std::span<std::byte> buf) {
  if (passthrough_) co_return co_await inner_->Read(buf);
  auto guard = co_await read_mu_.ScopedLock();
  if (plain_begin_ == plain_end_) {
    if (rx_.size() < kMaxRecord) rx_.resize(kMaxRecord);
    // The length has to be complete before the record's size is known. A call that resumes a
    // partial record already has these two bytes and passes straight through.
    if (Error e = co_await FillTo(2)) co_return IoResult{0, e};
    const size_t len = GetBE(rx_.data(), 2);
    if (len < kHeaderSize) co_return IoResult{0, Error::New("frame too short")};
    if (Error e = co_await FillTo(2 + len)) {
      co_return IoResult{0, e.IsEOF() ? Error::UnexpectedEOF() : e};
    }
    Error err = OpenRecord();
    // The record counts as consumed whether or not it opened. Its plaintext stays in rx_, which is
    // not filled again until the pending range has been read out.
    rx_have_ = 0;
    if (err) co_return IoResult{0, err};
  }
  const size_t n = std::min(buf.size(), plain_end_ - plain_begin_);
  std::memcpy(buf.data(), rx_.data() + plain_begin_, n);
  plain_begin_ += n;
  if (plain_begin_ == plain_end_) plain_begin_ = plain_end_ = 0;
  co_return IoResult{n, {}};
}

// Keys are checked before anything changes, so a refused key leaves the connection working with
// the old ones.
Task<Error> RecordConn::Rekey(std::span<const uint8_t> send_key, std::span<const uint8_t> recv_key) {
  if (Error e = ValidateKeys(method_, send_key, recv_key)) co_return e;
  auto wg = co_await write_mu_.ScopedLock();
  auto rg = co_await read_mu_.ScopedLock();
  send_base_.assign(send_key.begin(), send_key.end());
  recv_base_.assign(recv_key.begin(), recv_key.end());
  if (Error e = ResetTrafficState()) co_return e;
  plain_begin_ = plain_end_ = 0;
  // A cached cipher is matched by epoch alone, so one made from the old base key would be reused
  // if the new epoch had the same number.
  send_aead_.reset();
  recv_aead_.reset();
  send_aead_epoch_ = recv_aead_epoch_ = 0;
  co_return Error{};
}

}  // namespace ferrox::transport::sudoku::crypto
