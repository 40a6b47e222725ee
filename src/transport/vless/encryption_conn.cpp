/*
 * Carries the VLESS stream as sealed records whose 5-byte header has the shape of a TLS
 * application data record. CommonConn supplies an opener and a sealer to FramedConn, each owning
 * the AEAD state of its direction; beneath it XorConn can mask the headers and PreWriteConn can
 * hold back the hello until the first write. Nonces are counted, not sent, so records must be
 * opened in the order they were sealed, with none missing. When the count runs out, both
 * directions derive a new key from a whole record.
 */
#include "transport/vless/encryption_conn.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/frame/blake3.hpp"

namespace ferrox::transport::vless::encryption {

namespace {

constexpr std::array<std::byte, 3> kRecordPrefix{std::byte{0x17}, std::byte{0x03}, std::byte{0x03}};

std::array<std::byte, 32> DeriveKey(std::span<const std::byte> context, std::span<const std::byte> material) {
  std::array<std::byte, 32> key;
  common::frame::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()),
                                 material, key);
  return key;
}

const std::array<std::byte, 12>& FixedNonce() {
  static const std::array<std::byte, 12> nonce = [] {
    std::array<std::byte, 12> n;
    n.fill(std::byte{0xFF});
    return n;
  }();
  return nonce;
}

}  // namespace

const Error& ErrInvalidHeader() {
  static const Error e = Error::Sentinel("invalid header");
  return e;
}

DecodedHeader DecodeHeader(std::span<const std::byte, kHeaderSize> h) {
  DecodedHeader d;
  if (std::equal(kRecordPrefix.begin(), kRecordPrefix.end(), h.begin())) {
    d.length = std::to_integer<size_t>(h[3]) << 8 | std::to_integer<size_t>(h[4]);
    if (d.length >= kMinRecordLength && d.length <= kMaxRecordLength) return d;
  }
  std::string shown = "[";
  // The bytes are shown in decimal: 16 03 01 00 05 reads [22 3 1 0 5].
  for (size_t i = 0; i < h.size(); ++i) shown += fmt::format("{}{}", i ? " " : "", std::to_integer<unsigned>(h[i]));
  d.err = Error::WrapText(fmt::format("{}: {}]", ErrInvalidHeader().Message(), shown), ErrInvalidHeader());
  return d;
}

bool HardwareAES() {
#if defined(__x86_64__) || defined(__i386__)
  // GCM needs the carry-less multiply as well as AES itself, so both must be there.
  static const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return aes;
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

AeadState::AeadState(std::span<const std::byte> context, std::span<const std::byte> material, bool use_aes)
    : use_aes_(use_aes) {
  const auto key = DeriveKey(context, material);
  aead_ = *(use_aes ? common::frame::NewAesGcm(key) : common::frame::NewChacha20Poly1305(key));
}

// True once the last nonce has been used: Next then wraps to zero, and the record sealed or opened
// with that nonce brings the new key.
bool AeadState::Exhausted() const {
  return std::all_of(nonce_.begin(), nonce_.end(), [](std::byte b) { return b == std::byte{0xFF}; });
}

std::span<const std::byte> AeadState::Next() {
  // Counts up as one big-endian number, the carry moving left: a tail of 00 ff becomes 01 00. The
  // returned span views nonce_ and changes with the next call.
  for (size_t i = nonce_.size(); i-- > 0;) {
    nonce_[i] = std::byte(std::to_integer<uint8_t>(nonce_[i]) + 1);
    if (nonce_[i] != std::byte{0}) break;
  }
  return nonce_;
}

void AeadState::Seal(std::span<std::byte> buf, size_t n, std::span<const std::byte> aad) {
  aead_->Seal(Next(), buf, n, aad);
}

// The nonce is spent even when the buffer is too short or the tag is wrong, so after a failure the
// two ends no longer match and the stream can't go on.
bool AeadState::Open(std::span<std::byte> buf, std::span<const std::byte> aad) {
  const auto nonce = Next();
  return buf.size() >= kTagSize && aead_->Open(nonce, buf, aad);
}

// Leaves the counter alone, so this nonce can serve an answer under a key whose count belongs to
// the other direction, as for the server's keys in the handshake.
void AeadState::SealFixed(std::span<std::byte> buf, size_t n) { aead_->Seal(FixedNonce(), buf, n); }

bool AeadState::OpenFixed(std::span<std::byte> buf) { return buf.size() >= kTagSize && aead_->Open(FixedNonce(), buf); }

MaskStream::MaskStream(std::span<const std::byte> material, std::span<const std::byte, 16> iv)
    : ctx_(EVP_CIPHER_CTX_new()) {
  static constexpr std::string_view kContext = "VLESS";
  std::array<std::byte, 32> key;
  common::frame::Blake3DeriveKey(kContext, material, key);
  EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
}

MaskStream::~MaskStream() { EVP_CIPHER_CTX_free(ctx_); }

// Works in place and keeps its position: 2 bytes and then 3 come out as 5 at once would. The same
// call masks and unmasks.
void MaskStream::Apply(std::span<std::byte> data) {
  int out = 0;
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  EVP_EncryptUpdate(ctx_, p, &out, p, static_cast<int>(data.size()));
}

// ---- XorConn ----

XorConn::XorConn(common::net::ConnPtr carrier, Direction out, Direction in, Bytes in_key) : WrapperConn(std::move(carrier)) {
  out_.dir = std::move(out);
  in_.dir = std::move(in);
  in_.key = std::move(in_key);
}

// Alternates between bytes to pass over and a header to mask, keeping its place across calls, so
// reads and writes may split records anywhere. After a header that states 300, the next 300 bytes
// pass untouched and the one after them begins a new header.
Error XorConn::Walker::Walk(std::span<std::byte> data, bool incoming) {
  while (!data.empty()) {
    if (dir.skip > 0) {
      const size_t k = std::min(dir.skip, data.size());
      // Inbound on a 0-RTT client: the first 16 skipped bytes are the server's IV, gathered over
      // as many reads as it takes, and they make the stream before the first header comes.
      if (!dir.ctr && !key.empty()) {
        const size_t take = std::min(k, iv.size() - iv_got);
        std::memcpy(iv.data() + iv_got, data.data(), take);
        iv_got += take;
        if (iv_got == iv.size()) dir.ctr = std::make_unique<MaskStream>(key, iv);
      }
      dir.skip -= k;
      data = data.subspan(k);
      continue;
    }
    if (!dir.ctr) return Error::New("vless encryption: no mask stream for a record header");
    const size_t k = std::min(kHeaderSize - collected, data.size());
    auto part = data.first(k);
    // The header copy must hold clear bytes, so inbound is unmasked before the copy and outbound
    // masked after it.
    if (incoming) dir.ctr->Apply(part);
    std::memcpy(header.data() + collected, part.data(), k);
    if (!incoming) dir.ctr->Apply(part);
    collected += k;
    data = data.subspan(k);
    if (collected == kHeaderSize) {
      dir.skip = DecodeHeader(header).length;
      collected = 0;
    }
  }
  return {};
}

Task<IoResult> XorConn::Read(std::span<std::byte> buf) {
  IoResult r = co_await inner_->Read(buf);
  if (r.n > 0) {
    if (Error e = in_.Walk(buf.first(r.n), true)) co_return IoResult{0, e};
  }
  co_return r;
}

Task<IoResult> XorConn::Write(std::span<const std::byte> data) {
  Bytes masked(data.begin(), data.end());
  if (Error e = out_.Walk(masked, false)) co_return IoResult{0, e};
  IoResult r = co_await inner_->Write(masked);
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{data.size(), {}};
}

// ---- PreWriteConn ----

Task<IoResult> PreWriteConn::Write(std::span<const std::byte> data) {
  if (prefix_.empty()) co_return co_await inner_->Write(data);
  // Taken out before the write suspends, so the prefix goes out once at most, in the same write as
  // the first record.
  Bytes all = std::move(prefix_);
  prefix_.clear();
  all.insert(all.end(), data.begin(), data.end());
  IoResult r = co_await inner_->Write(all);
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{data.size(), {}};
}

// ---- CommonConn ----

namespace {

class RecordSealer final : public common::frame::FrameSealer {
 public:
  RecordSealer(AeadState aead, const Bytes& united_key) : aead_(std::move(aead)), united_key_(united_key) {}
  void Seal(std::span<std::byte> frame, size_t n) override {
    // The stated length covers the tag: 1000 bytes of payload give 1016, sent as 03 f8.
    const size_t length = n + kTagSize;
    std::memcpy(frame.data(), kRecordPrefix.data(), kRecordPrefix.size());
    frame[3] = std::byte(length >> 8);
    frame[4] = std::byte(length & 0xFF);
    // Asked before Seal, which moves the nonce on.
    const bool rekey = aead_.Exhausted();
    aead_.Seal(frame.subspan(kHeaderSize), n, frame.first(kHeaderSize));
    // The new key's context is the whole sealed record, header and tag included; OpenBody gathers
    // the same bytes.
    if (rekey) aead_ = AeadState(frame.first(kHeaderSize + length), united_key_, aead_.UseAES());
  }

 private:
  AeadState aead_;
  const Bytes& united_key_;
};

class RecordOpener final : public common::frame::FrameOpener {
 public:
  RecordOpener(AeadState aead, const Bytes& united_key, std::function<Error()> on_refused)
      : aead_(std::move(aead)), united_key_(united_key), on_refused_(std::move(on_refused)) {}

  Result<size_t> OpenHeader(std::span<std::byte> header) override {
    auto d = DecodeHeader(header.first<kHeaderSize>());
    if (d.err) {
      // Set on 0-RTT clients and dropped at the first good header: a bad first header is taken as
      // a refused ticket, which the callback expires. Later ones give the decoding error.
      if (on_refused_) return on_refused_();
      return d.err;
    }
    on_refused_ = nullptr;
    std::memcpy(header_.data(), header.data(), kHeaderSize);
    return d.length;
  }

  Result<std::span<std::byte>> OpenBody(std::span<std::byte> body) override {
    // Filled before Open, which decrypts body in place and would destroy the sealed bytes the new
    // key needs.
    Bytes context;
    const bool rekey = aead_.Exhausted();
    if (rekey) {
      context.assign(header_.begin(), header_.end());
      context.insert(context.end(), body.begin(), body.end());
    }
    if (!aead_.Open(body, header_)) return common::frame::ErrOpen();
    if (rekey) aead_ = AeadState(context, united_key_, aead_.UseAES());
    return body.first(body.size() - kTagSize);
  }

 private:
  AeadState aead_;
  const Bytes& united_key_;
  std::function<Error()> on_refused_;
  std::array<std::byte, kHeaderSize> header_{};
};

constexpr common::frame::FrameLayout Layout(size_t prefix) {
  return {.prefix = prefix, .header = kHeaderSize, .trailer = kTagSize, .max_payload = kMaxRecordPayload};
}

}  // namespace

CommonConn::CommonConn(Setup s)
    : FramedConn(std::move(s.conn), Layout(s.peer_prefix), Layout(0)),
      use_aes_(s.use_aes),
      united_key_(std::move(s.united_key)),
      aead_(std::move(s.aead)),
      peer_aead_(std::move(s.peer_aead)),
      on_refused_(std::move(s.on_refused)) {}

Result<std::unique_ptr<common::frame::FrameOpener>> CommonConn::MakeOpener(std::span<const std::byte> prefix) {
  if (!peer_aead_) {
    // The 0-RTT client: the server's IV keys its direction.
    peer_aead_.emplace(prefix, united_key_, use_aes_);
  } else if (!prefix.empty()) {
    // The peer's handshake padding, sealed in its direction before the records.
    Bytes padding(prefix.begin(), prefix.end());
    // Opening the padding also spends its nonce; without that, the records after it would be tried
    // with the wrong one. The text itself is dropped.
    if (!peer_aead_->Open(padding)) return common::frame::ErrOpen();
  }
  // peer_aead_ and on_refused_ are moved away, so an opener can be made once per connection.
  return std::unique_ptr<common::frame::FrameOpener>(
      std::make_unique<RecordOpener>(std::move(*peer_aead_), united_key_, std::move(on_refused_)));
}

Result<std::unique_ptr<common::frame::FrameSealer>> CommonConn::MakeSealer(std::span<std::byte>) {
  return std::unique_ptr<common::frame::FrameSealer>(std::make_unique<RecordSealer>(std::move(*aead_), united_key_));
}

}  // namespace ferrox::transport::vless::encryption
