// The TLS 1.3 record layer: the cipher suites, record protection of one direction, the alert
// codes, and the limits records must keep.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <array>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/uninit_vector.hpp"
#include "component/tls/engine/crypto.hpp"

namespace ferrox::component::tls::engine {

enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,  // only the compatibility record, ignored
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

enum class AlertCode : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kUserCanceled = 90,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
  kEchRequired = 121,
};
// The alert's name as logs and errors show it ("bad record MAC").
std::string_view AlertText(AlertCode code);

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
// A protected record may carry its plaintext, the content type, padding and the tag: 2^14 + 256.
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

struct CipherSuite {
  uint16_t id;
  std::string_view name;
  HashId hash;
  AeadId aead;
  size_t key_size;
};
inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChaCha20Poly1305Sha256 = 0x1303;
// A suite we can run; null for others.
const CipherSuite* FindSuite(uint16_t id);
// A suite by its name ("TLS_AES_128_GCM_SHA256"); null for others.
const CipherSuite* FindSuite(std::string_view name);

// A failure that ends the connection: the alert we send and our own text.
struct Fault {
  AlertCode alert;
  std::string text;
  Error cause = {};  // what lies beneath, when something does (an EOF inside a record)
};

// Where records are produced.
using RecordBuffer = UninitVector<uint8_t>;

// The protection of one direction: the AEAD key, the static IV and the sequence number.
class RecordCipher {
 public:
  RecordCipher(const CipherSuite& suite, ByteView traffic_secret, bool seal);

  bool Valid() const { return aead_.Valid(); }
  // The size of the protected record carrying `text` bytes and `padding` zero bytes, header included.
  static constexpr size_t SealedSize(size_t text, size_t padding) {
    return kRecordHeaderSize + text + 1 + padding + kAeadTagSize;
  }
  // Writes one protected record of `type` carrying `text` and `padding` zero bytes to `out`, which
  // has room for SealedSize: the text is encrypted straight from where it is. `text` is at most
  // kMaxPlaintext and may not overlap `out`.
  void Seal(ContentType type, ByteView text, size_t padding, uint8_t* out);
  // Appends such a record to `out`.
  template <typename Buffer>
  void Seal(ContentType type, ByteView text, size_t padding, Buffer& out) {
    const size_t start = out.size();
    out.resize(start + SealedSize(text.size(), padding));
    Seal(type, text, padding, out.data() + start);
  }
  // Opens the record whose header is `header` and body `body` in place: the inner content type
  // and the plaintext's length at the start of `body`.
  struct Opened {
    ContentType type;
    size_t length;
  };
  std::variant<Opened, Fault> Open(ByteView header, std::span<uint8_t> body) { return Open(header, body, body.data()); }
  // Opens it into `out`, which has room for the body less the tag (it may be `body` itself); the
  // body stays as it is when `out` is elsewhere. After a failure `out` holds garbage.
  std::variant<Opened, Fault> Open(ByteView header, ByteView body, uint8_t* out);
  // Opens it with the first `room` bytes of the inner plaintext going to `out` and the rest staying
  // in place in `body` (at the same offset): a reader's buffer takes what fits of a record and the
  // rest waits where it is, with no copy either way. The content type and the padding are looked
  // for across both places.
  std::variant<Opened, Fault> Open(ByteView header, std::span<uint8_t> body, uint8_t* out, size_t room);

 private:
  std::array<uint8_t, kAeadNonceSize> Nonce() const;

  Aead aead_;
  std::array<uint8_t, kAeadNonceSize> iv_{};
  uint64_t seq_ = 0;
};

}  // namespace ferrox::component::tls::engine
