// VMess request and response headers: the plain request header, its AEAD and legacy protection,
// and the response header in both forms.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "common/net/addr.hpp"
#include "transport/vmess/crypto.hpp"

namespace ferrox::transport::vmess {

// Security values of the request header.
enum Security : uint8_t {
  kSecurityLegacyCfb = 0,  // read as kSecurityAes128Cfb, never sent
  kSecurityAes128Cfb = 1,
  kSecurityAuto = 2,
  kSecurityAes128Gcm = 3,
  kSecurityChacha20Poly1305 = 4,
  kSecurityNone = 5,
};

// Option bits of the request header.
enum Option : uint8_t {
  kOptionChunkStream = 0x01,
  kOptionChunkMasking = 0x04,
  kOptionGlobalPadding = 0x08,
  kOptionAuthenticatedLength = 0x10,
};

enum class Command : uint8_t { kTCP = 1, kUDP = 2, kMux = 3 };

struct RequestHeader {
  uint8_t version = 1;
  Bytes16 body_iv{};
  Bytes16 body_key{};
  uint8_t response_v = 0;
  uint8_t options = 0;
  uint8_t security = 0;
  Command command = Command::kTCP;
  common::net::Addr destination;  // an IP or a domain endpoint; empty for kMux
};

// The plain header with `padding` (at most 15 bytes) before its checksum.
std::vector<uint8_t> EncodeRequest(const RequestHeader& header, ByteView padding);
// The whole plain header's size as far as its first bytes tell it: a value above have.size()
// means "read up to there and ask again". Fails for an unknown command or address type.
Result<size_t> RequestSize(ByteView have);
// Checks the checksum, command, address and security value of a whole plain header.
Result<RequestHeader> DecodeRequest(ByteView plain);

// AEAD form.
inline constexpr size_t kAuthIDSize = 16;
inline constexpr size_t kSealedLengthSize = 18;
inline constexpr size_t kConnectionNonceSize = 8;
Bytes16 AuthIDKey(const Bytes16& cmd_key);
Bytes16 MakeAuthID(const AesBlock& auth_id_key, int64_t unix_time, ByteView random4);
// The timestamp of an auth ID that decrypts to a block with a matching checksum.
std::optional<int64_t> OpenAuthID(const AesBlock& auth_id_key, const Bytes16& auth_id);
// auth ID | sealed length | connection nonce | sealed header.
std::vector<uint8_t> SealAeadRequest(const Bytes16& cmd_key, const Bytes16& auth_id, ByteView nonce8, ByteView plain);
// Open in place: the sealed length (18 bytes) gives the plain header's length; the sealed header
// (that length plus 16) gives the plain header, the first bytes of `sealed`.
Result<size_t> OpenAeadRequestLength(const Bytes16& cmd_key, const Bytes16& auth_id, ByteView nonce8,
                                     std::span<uint8_t> sealed);
Error OpenAeadRequest(const Bytes16& cmd_key, const Bytes16& auth_id, ByteView nonce8, std::span<uint8_t> sealed);

// Legacy form: HMAC-MD5 of the time under the chosen ID, then the plain header in AES-128-CFB.
Bytes16 LegacyAuth(const Bytes16& id, uint64_t unix_time);
Bytes16 LegacyHeaderIV(uint64_t unix_time);
// Encrypts or decrypts a legacy header in place (one CFB stream from its start).
class LegacyHeaderCipher {
 public:
  LegacyHeaderCipher(const Bytes16& cmd_key, uint64_t unix_time, bool encrypt);
  ~LegacyHeaderCipher();
  void Apply(std::span<uint8_t> data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Response keys: SHA-256 halves (AEAD form) or MD5s (legacy form) of the request's body key and IV.
struct BodyKeys {
  Bytes16 key{};
  Bytes16 iv{};
};
BodyKeys ResponseKeys(const RequestHeader& request, bool legacy);

// The AEAD response header: sealed length (18) and sealed header (4 + 16) for `v`, options 0, no
// command.
inline constexpr size_t kAeadResponseSize = 38;
std::vector<uint8_t> SealAeadResponse(const BodyKeys& keys, uint8_t v);
// Opens the sealed length in place: the plain header's length.
Result<size_t> OpenAeadResponseLength(const BodyKeys& keys, std::span<uint8_t> sealed);
// Opens the sealed header in place and checks its V.
Error OpenAeadResponse(const BodyKeys& keys, uint8_t v, std::span<uint8_t> sealed);

// The error of a response whose V differs from the request's.
const Error& ErrResponseMismatch();

}  // namespace ferrox::transport::vmess
