// REALITY: a client proves, inside an ordinary TLS 1.3 hello addressed to some real site, that it
// holds the server's X25519 public key and a short id; the server answers an authenticated client
// itself with a throw-away certificate that only the two of them can recognise, and hands every
// other connection to the real site untouched.
//
// Both sides share the key derivation and the token layout below; the client road is
// GetRealityConn, the server road RealityServerHandshake.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "common/net/rate_limited_conn.hpp"
#include "component/tls/fingerprint.hpp"
#include "component/tls/reality_options.hpp"
#include "context/context.hpp"

namespace ferrox::component::tls {

namespace reality {

using Key = std::array<uint8_t, 32>;
using ShortId = std::array<uint8_t, 8>;

// Offsets in the ClientHello handshake message (its 4-byte header included).
inline constexpr size_t kRandomAt = 6;
inline constexpr size_t kSessionIdAt = 39;
inline constexpr size_t kSessionIdSize = 32;

// HKDF-SHA256(shared, salt = the first 20 bytes of the hello random, info "REALITY"), 32 bytes.
Key AuthKey(std::span<const uint8_t> shared, std::span<const uint8_t, 32> random);

// The 16 plaintext bytes of the session id: version 1.8.2, the 40-bit Unix time, the short id.
std::array<uint8_t, 16> Token(int64_t unix_seconds, const ShortId& short_id);

// Seals `token` into the session id of `hello` (a whole handshake message whose session id is 32
// bytes): the id is zeroed, the hello is the additional data, the nonce the last 12 bytes of the
// random.
void SealSessionId(std::vector<uint8_t>& hello, const Key& auth_key, const std::array<uint8_t, 16>& token);

// Opens the session id of `hello`; nothing when the tag does not match.
std::optional<std::array<uint8_t, 16>> OpenSessionId(std::span<const uint8_t> hello, const Key& auth_key);

// HMAC-SHA512(auth_key, public_key): the "signature" of the temporary certificate.
std::array<uint8_t, 64> CertificateMac(const Key& auth_key, std::span<const uint8_t> public_key);

}  // namespace reality

// The client side over the dialed connection `conn`: a hello of `id` to `server_name` carrying
// the sealed token. The server's temporary certificate gives the handshaken stream; a certificate
// of the real site that verifies against the system roots starts the browser-like fallback on the
// connection and fails with "REALITY authentication failed"; anything else fails the handshake.
// `roots` replaces the system roots of that check (tests).
Task<Result<StreamPtr>> GetRealityConn(context::ContextPtr ctx, common::net::ConnPtr conn, std::string server_name,
                                       RealityConfigPtr config, const ClientHelloId& id,
                                       ca::CertPoolPtr roots = nullptr);

// The server's settings.
struct RealityServerConfig {
  reality::Key private_key{};
  std::set<reality::ShortId> short_ids;
  std::set<std::string> server_names;
  // 0: the client's clock is not checked.
  std::chrono::nanoseconds max_time_difference{0};
  // The real site every connection is first relayed to.
  std::string dest;
  std::function<Task<Result<common::net::ConnPtr>>(std::string address)> dial;
  ca::TimeSource time;
  // Pacing of the relayed bytes: client to destination, and back.
  common::net::RateLimit fallback_upload;
  common::net::RateLimit fallback_download;
};
using RealityServerConfigPtr = std::shared_ptr<const RealityServerConfig>;

// Why a hello is not answered by the server itself; empty when it is.
std::string RealityVerdict(const RealityServerConfig& config, std::span<const uint8_t> hello, Time now);

// The server side on an accepted connection: the TLS stream of an authenticated client, or, after
// relaying any other client to the destination until either side ends, the error "REALITY:
// processed invalid connection".
Task<Result<StreamPtr>> RealityServerHandshake(common::net::ConnPtr conn, RealityServerConfigPtr config);

// The server stream of an accepted connection: REALITY's handshake when `config` carries its
// settings, else a TLS server stream whose handshake runs on first use.
Task<Result<StreamPtr>> ServerStream(common::net::ConnPtr conn, ConfigPtr config);

}  // namespace ferrox::component::tls
