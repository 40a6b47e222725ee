/*
 * Protects and opens TLS 1.3 records, and looks up alert texts and cipher suites. A RecordCipher
 * serves one traffic secret in one direction: it derives the key and IV once, then makes each
 * nonce from that IV and a counter that advances after every record sealed or opened. Records must
 * therefore pass through it in wire order, as a skipped or repeated one no longer fits its nonce.
 * Failures to open come back as an alert code with a text.
 */
#include "component/tls/engine/record.hpp"

#include <cstring>

namespace ferrox::component::tls::engine {

std::string_view AlertText(AlertCode code) {
  switch (code) {
    case AlertCode::kCloseNotify: return "close notify";
    case AlertCode::kUnexpectedMessage: return "unexpected message";
    case AlertCode::kBadRecordMac: return "bad record MAC";
    case AlertCode::kRecordOverflow: return "record overflow";
    case AlertCode::kHandshakeFailure: return "handshake failure";
    case AlertCode::kBadCertificate: return "bad certificate";
    case AlertCode::kUnsupportedCertificate: return "unsupported certificate";
    case AlertCode::kCertificateExpired: return "expired certificate";
    case AlertCode::kCertificateUnknown: return "unknown certificate";
    case AlertCode::kIllegalParameter: return "illegal parameter";
    case AlertCode::kUnknownCa: return "unknown certificate authority";
    case AlertCode::kDecodeError: return "error decoding message";
    case AlertCode::kDecryptError: return "error decrypting message";
    case AlertCode::kProtocolVersion: return "protocol version not supported";
    case AlertCode::kInsufficientSecurity: return "insufficient security level";
    case AlertCode::kInternalError: return "internal error";
    case AlertCode::kUserCanceled: return "user canceled";
    case AlertCode::kMissingExtension: return "missing extension";
    case AlertCode::kUnsupportedExtension: return "unsupported extension";
    case AlertCode::kUnrecognizedName: return "unrecognized name";
    case AlertCode::kCertificateRequired: return "certificate required";
    case AlertCode::kNoApplicationProtocol: return "no application protocol";
    case AlertCode::kEchRequired: return "encrypted client hello required";
  }
  // Reached by a code outside the list above, which a value cast from a received byte can be.
  return "alert";
}

namespace record_detail {
constexpr CipherSuite kSuites[] = {
    {kAes128GcmSha256, "TLS_AES_128_GCM_SHA256", HashId::kSha256, AeadId::kAes128Gcm, 16},
    {kAes256GcmSha384, "TLS_AES_256_GCM_SHA384", HashId::kSha384, AeadId::kAes256Gcm, 32},
    {kChaCha20Poly1305Sha256, "TLS_CHACHA20_POLY1305_SHA256", HashId::kSha256, AeadId::kChaCha20Poly1305, 32},
};
}  // namespace record_detail

// The result points into a static table, so it stays valid and must not be freed; an unknown id
// gives null.
const CipherSuite* FindSuite(uint16_t id) {
  for (const auto& s : record_detail::kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const CipherSuite* FindSuite(std::string_view name) {
  for (const auto& s : record_detail::kSuites) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Key and IV come from the same secret under different labels, and the seal flag fixes the
// direction for the object's lifetime.
RecordCipher::RecordCipher(const CipherSuite& suite, ByteView secret, bool seal)
    : aead_(suite.aead, HkdfExpandLabel(suite.hash, secret, "key", {}, suite.key_size), seal) {
  Bytes iv = HkdfExpandLabel(suite.hash, secret, "iv", {}, kAeadNonceSize);
  std::memcpy(iv_.data(), iv.data(), iv_.size());
}

std::array<uint8_t, kAeadNonceSize> RecordCipher::Nonce() const {
  auto nonce = iv_;
  // XORs the counter, big-endian, into the last eight bytes of the IV. Counter 0x0102 changes the
  // last byte by 0x02 and the one before by 0x01; counter 0 leaves the IV as it is.
  for (int i = 0; i < 8; ++i) nonce[kAeadNonceSize - 1 - static_cast<size_t>(i)] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return nonce;
}

void RecordCipher::Seal(ContentType type, ByteView text, size_t padding, uint8_t* out) {
  // With 5 bytes of text and 3 of padding, inner is 9 and length 25 with a 16-byte tag, so out
  // needs 30 bytes with the header. The caller keeps the length within the record limit, as only
  // its low 16 bits are written.
  const size_t inner = text.size() + 1 + padding;
  const size_t length = inner + kAeadTagSize;
  out[0] = static_cast<uint8_t>(ContentType::kApplicationData);
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<uint8_t>(length >> 8);
  out[4] = static_cast<uint8_t>(length);
  uint8_t* body = out + kRecordHeaderSize;
  // The content type and the padding follow the text; they are encrypted where they are written.
  body[text.size()] = static_cast<uint8_t>(type);
  std::memset(body + text.size() + 1, 0, padding);
  auto nonce = Nonce();
  // The header is authenticated along with the data, so its five bytes must be final before this
  // call.
  aead_.Seal(nonce, ByteView(out, kRecordHeaderSize), text, body, std::span<uint8_t>(body + text.size(), 1 + padding),
             std::span<uint8_t>(body + inner, kAeadTagSize));
  ++seq_;
}

// out must have room for body.size() bytes, since that is the room passed on.
std::variant<RecordCipher::Opened, Fault> RecordCipher::Open(ByteView header, ByteView body, uint8_t* out) {
  // With room for everything nothing is written in place.
  return Open(header, std::span(const_cast<uint8_t*>(body.data()), body.size()), out, body.size());
}

std::variant<RecordCipher::Opened, Fault> RecordCipher::Open(ByteView header, std::span<uint8_t> body, uint8_t* out,
                                                             size_t room) {
  if (body.size() > kMaxCiphertext) return Fault{AlertCode::kRecordOverflow, "record overflow"};
  if (body.size() < kAeadTagSize + 1) return Fault{AlertCode::kDecodeError, "record too short to be protected"};
  const size_t inner = body.size() - kAeadTagSize;
  auto nonce = Nonce();
  // A failed open leaves the counter unchanged.
  if (!aead_.Open(nonce, header, body.first(inner), out, room, body.subspan(inner))) {
    return Fault{AlertCode::kBadRecordMac, "bad record MAC"};
  }
  ++seq_;
  // The padding's zeros and the content type before them, from the end: in place past `room`,
  // then in `out`.
  size_t end = inner;
  while (end > room && body[end - 1] == 0) --end;
  // With inner 12 and room 10, zeros in body[10] and body[11] bring end to 10 and the scan goes on
  // in out. A non-zero body[11] stops it at 12, and out is not scanned.
  if (end <= room) {
    while (end > 0 && out[end - 1] == 0) --end;
  }
  if (end == 0) return Fault{AlertCode::kUnexpectedMessage, "a protected record without a content type"};
  // Checked after stripping, so the limit applies to the text without its type byte and padding.
  if (end - 1 > kMaxPlaintext) return Fault{AlertCode::kRecordOverflow, "record overflow"};
  // The type byte may lie on either side of the split: with room 10, end 10 reads out[9] and end
  // 11 reads body[10].
  const uint8_t type = end - 1 < room ? out[end - 1] : body[end - 1];
  return Opened{static_cast<ContentType>(type), end - 1};
}

}  // namespace ferrox::component::tls::engine
