// The TLS 1.3 handshake messages after ClientHello: parsing what the peer sends and building what
// we send. Parsers take the body (after the 4-byte header) and return views into it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/crypto.hpp"

namespace ferrox::component::tls::engine {

enum class HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};

// Handshake messages cut from the handshake records, which may split or join them.
class HandshakeBuffer {
 public:
  struct Message {
    HandshakeType type;
    ByteView body;
    ByteView whole;  // header included, as the transcript takes it
  };
  // Largest message we accept: certificate chains stay far below it.
  static constexpr size_t kMaxMessage = 256 * 1024;

  void Append(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next whole message (valid until the next call), nothing when more bytes are needed, or an
  // error for a message over the limit.
  Result<std::optional<Message>> Next();
  bool Empty() const { return pos_ == buf_.size(); }

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

// Prefixes `body` with a handshake header of `type`.
Bytes HandshakeMessage(HandshakeType type, ByteView body);

// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest".
const std::array<uint8_t, 32>& HelloRetryRandom();

struct ServerHelloInfo {
  ByteView random;
  ByteView session_id;
  uint16_t cipher_suite = 0;
  uint16_t version = 0;  // from supported_versions; 0 when absent (TLS 1.2 or older)
  uint16_t key_share_group = 0;
  ByteView key_share;  // empty in a HelloRetryRequest
  std::optional<uint16_t> psk_identity;
  Bytes cookie;
  bool retry = false;  // a HelloRetryRequest
  ByteView ech_confirmation;  // HelloRetryRequest only: the payload of its ECH extension
  std::vector<uint16_t> extension_types;
};
Result<ServerHelloInfo> ParseServerHello(ByteView body);

struct ServerHelloParams {
  ByteView random;
  ByteView session_id;
  uint16_t cipher_suite = 0;
  uint16_t key_share_group = 0;
  ByteView key_share;  // empty with a HelloRetryRequest
  std::optional<uint16_t> psk_identity;
  ByteView cookie;  // HelloRetryRequest only
  // HelloRetryRequest only: an ECH extension of 8 zero bytes, for the confirmation the caller
  // writes at EchConfirmationOffset.
  bool ech_confirmation = false;
};
Bytes BuildServerHello(const ServerHelloParams& p);
// Where the ECH confirmation of a HelloRetryRequest built with one sits: its last 8 bytes.
inline size_t EchConfirmationOffset(ByteView retry_request) { return retry_request.size() - 8; }

struct EncryptedExtensionsInfo {
  std::string alpn;
  bool early_data = false;
  std::vector<uint16_t> extension_types;
  Bytes ech_retry_configs;  // the ECHConfigList a server that did not accept ECH offers instead
  std::optional<Bytes> quic_transport_params;
};
Result<EncryptedExtensionsInfo> ParseEncryptedExtensions(ByteView body);
// `ech_retry_configs`, when not empty, goes out as the encrypted_client_hello extension.
// `quic_transport_params`, when set, go out in their extension.
Bytes BuildEncryptedExtensions(std::string_view alpn, ByteView ech_retry_configs = {},
                               const std::optional<Bytes>& quic_transport_params = std::nullopt);

struct CertificateRequestInfo {
  Bytes context;
  std::vector<uint16_t> signature_algorithms;
};
Result<CertificateRequestInfo> ParseCertificateRequest(ByteView body);
Bytes BuildCertificateRequest(const std::vector<uint16_t>& schemes);

// A Certificate message: the request context and the DER chain, leaf first.
Result<std::vector<Bytes>> ParseCertificate(ByteView body, ByteView expected_context);
Bytes BuildCertificate(ByteView context, const std::vector<Bytes>& chain);

// A CompressedCertificate message decompressed into the body of the Certificate it stands for.
// Of the algorithms, zlib (1) and brotli (2) are decoded; `offered` lists what our hello offered.
Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered);

struct CertificateVerifyInfo {
  uint16_t scheme = 0;
  ByteView signature;
};
Result<CertificateVerifyInfo> ParseCertificateVerify(ByteView body);
Bytes BuildCertificateVerify(uint16_t scheme, ByteView signature);
// What a CertificateVerify signs: 64 spaces, the context string, a zero byte, the transcript hash.
Bytes SignedContent(bool server, ByteView transcript_hash);

struct NewSessionTicketInfo {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  Bytes nonce;
  Bytes ticket;
  uint32_t max_early_data = 0;
};
Result<NewSessionTicketInfo> ParseNewSessionTicket(ByteView body);
Bytes BuildNewSessionTicket(const NewSessionTicketInfo& t);

// A KeyUpdate's request_update flag.
Result<bool> ParseKeyUpdate(ByteView body);

}  // namespace ferrox::component::tls::engine
