// What the client and the server side of the borrowed-handshake transport share: TLS record
// reading and framing, the running password MACs, the XOR key of version 3 and the few ServerHello
// and ClientHello fields both sides look at.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace ferrox::transport::shadowtls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kChangeCipherSpec = 0x14;
inline constexpr uint8_t kAlert = 0x15;
inline constexpr uint8_t kHandshake = 0x16;
inline constexpr uint8_t kApplicationData = 0x17;
inline constexpr size_t kHeaderSize = 5;
// Offsets inside the first records (from the record start).
inline constexpr size_t kRandomOffset = 11;
inline constexpr size_t kSessionIdLengthOffset = 43;
inline constexpr size_t kSessionIdOffset = 44;
inline constexpr size_t kTagOffset = 72;
// Data bytes per record we write: under a TLS record's plaintext limit, as a real session would.
inline constexpr size_t kMaxWriteChunk = 16384 - 64;

// Reads one whole record (header and body).
Task<Result<Bytes>> ReadRecord(common::net::Conn& conn);
// `17 03 03 LL LL` (or another type) in front of `body`, appended to `out`.
void AppendRecord(Bytes& out, uint8_t type, ByteView prefix, ByteView body);
Task<Error> WriteAll(common::net::Conn& conn, ByteView bytes);

// An HMAC-SHA1 instance keyed with the password that keeps running: Tag reads the digest of what
// was fed so far without ending it.
class RunningMac {
 public:
  explicit RunningMac(std::string_view password);
  RunningMac(const RunningMac& other);
  RunningMac(RunningMac&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  RunningMac& operator=(const RunningMac&) = delete;
  RunningMac& operator=(RunningMac&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
  }
  ~RunningMac();
  void Update(ByteView data);
  // The first `n` bytes of the digest so far.
  Bytes Tag(size_t n) const;

 private:
  EVP_MAC_CTX* ctx_;
};

// HMAC-SHA1(password, data) truncated to 4 bytes, in one go.
Bytes Mac4(std::string_view password, ByteView data);

// SHA-256(password || server_random): the key the version 3 server XORs the handshake server's
// application data with.
std::array<uint8_t, 32> XorKey(std::string_view password, ByteView server_random);
void XorWith(std::span<uint8_t> data, const std::array<uint8_t, 32>& key);

// Version 3, the handshake server's application-data records: the server XORs the body with the
// key and puts tag4(server_random_mac fed with the XORed body) in front; the client, feeding the
// same, checks the tag and undoes both (false, and the record left as it is, when it does not
// match).
void RewriteServerRecord(Bytes& record, RunningMac& server_random_mac, const std::array<uint8_t, 32>& key);
bool RestoreServerRecord(Bytes& record, RunningMac& server_random_mac, const std::array<uint8_t, 32>& key);

// A ServerHello record (type 0x16, message type 2, long enough for the random).
bool IsServerHello(ByteView record);
// Whether a ServerHello record selects TLS 1.3 through its supported_versions extension.
bool SelectsTls13(ByteView record);
// The server name of a ClientHello record, or empty.
std::string ClientHelloServerName(ByteView record);

}  // namespace ferrox::transport::shadowtls
