// The tunnel's handshake (Noise IKpsk2 over Curve25519, ChaCha20-Poly1305 and BLAKE2s), its cookie
// reply and the transport data seal. Everything here works on plain byte arrays of the canonical
// message layouts; the message type word is written by the caller's choice (the obfuscated
// variant replaces it) before the MACs are computed, so the MACs always cover the wire bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/time.hpp"
#include "common/net/netip.hpp"
#include "transport/wireguard/blake2s.hpp"

namespace ferrox::transport::wireguard {

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = 32;  // header and tag: a keepalive
inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;

using Mac16 = std::array<uint8_t, 16>;

uint32_t LoadLE32(const uint8_t* p);
void StoreLE32(uint8_t* p, uint32_t v);
uint64_t LoadLE64(const uint8_t* p);
void StoreLE64(uint8_t* p, uint64_t v);

// A Curve25519 key pair.
struct KeyPair {
  Bytes32 priv{};
  Bytes32 pub{};
  // Clamps `priv` and derives `pub`.
  static KeyPair FromPrivate(const Bytes32& priv);
  static KeyPair Generate();
};

// What both sides derive once from the remote static key.
struct RemoteKeys {
  Bytes32 pub{};
  Bytes32 psk{};        // zeros without a pre-shared key
  Bytes32 mac1_key{};   // HASH("mac1----" || pub): MAC of messages sent to the remote
  Bytes32 cookie_key{}; // HASH("cookie--" || pub): opens the remote's cookie replies
  static RemoteKeys For(const Bytes32& pub, const Bytes32& psk);
};

// Session keys from a completed handshake.
struct SessionKeys {
  Bytes32 send{};
  Bytes32 recv{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// The chaining key and hash the initiator keeps between its initiation and the response.
struct InitiatorState {
  Bytes32 ck{};
  Bytes32 h{};
  KeyPair ephemeral;
  uint32_t local_index = 0;
  Mac16 mac1{};  // of the initiation sent: a cookie reply to it is bound to this
};

// TAI64N of `t`: the label value plus the seconds, big-endian, and the nanoseconds with their low
// bits cleared so the stamp cannot serve as a precise clock.
std::array<uint8_t, 12> Tai64n(Time t);

// Writes an initiation (mac1 set; mac2 from `cookie` when one is held, else zeros).
void CreateInitiation(const KeyPair& self, const RemoteKeys& remote, uint32_t type, uint32_t local_index,
                      const std::array<uint8_t, 12>& timestamp, const KeyPair& ephemeral, const Mac16* cookie,
                      uint8_t out[kInitiationSize], InitiatorState& state);

// The initiator's side of a response; nullopt when it does not decrypt. mac1 is checked by the
// caller (VerifyMac1).
std::optional<SessionKeys> ConsumeResponse(const KeyPair& self, const RemoteKeys& remote, const InitiatorState& state,
                                           const uint8_t msg[kResponseSize]);

// What a responder learns from a valid initiation.
struct InitiationInfo {
  Bytes32 initiator_pub{};
  std::array<uint8_t, 12> timestamp{};
  uint32_t sender_index = 0;
  Bytes32 ck{};
  Bytes32 h{};
  Bytes32 ephemeral{};
};
std::optional<InitiationInfo> ConsumeInitiation(const KeyPair& self, const uint8_t msg[kInitiationSize]);

// Writes the response to `info` and returns the responder's session keys.
SessionKeys CreateResponse(const RemoteKeys& remote, const InitiationInfo& info, uint32_t type,
                           uint32_t local_index, const KeyPair& ephemeral, uint8_t out[kResponseSize]);

// mac1 over the first `len - 32` bytes with `key` (HASH("mac1----" || receiver's public key)).
bool VerifyMac1(const Bytes32& key, std::span<const uint8_t> msg);
// Writes mac1 (and mac2 with `cookie`, else zeros) into the last 32 bytes of `msg`.
Mac16 WriteMacs(const Bytes32& mac1_key, const Mac16* cookie, std::span<uint8_t> msg);

// Opens a cookie reply sent in answer to the message whose mac1 was `mac1`.
std::optional<Mac16> ConsumeCookieReply(const RemoteKeys& remote, const Mac16& mac1,
                                        const uint8_t msg[kCookieReplySize]);

// The responder's side. A cookie is the MAC of the sender's address and port under a secret that
// the responder renews; under load only handshake messages whose mac2 proves that cookie are
// served, the others get a cookie reply.
Mac16 CookieFor(const Bytes32& secret, const common::net::AddrPort& source);
bool VerifyMac2(const Mac16& cookie, std::span<const uint8_t> msg);
// Seals `cookie` for the sender of `msg` (an initiation or response: its sender index and mac1),
// under `cookie_key` (HASH("cookie--" || own public key)).
void CreateCookieReply(const Bytes32& cookie_key, uint32_t type, std::span<const uint8_t> msg, const Mac16& cookie,
                       uint8_t out[kCookieReplySize]);

// Transport data: `out` receives header, sealed `plain` and tag (16 + plain.size() + 16 bytes).
// `plain` may already sit at out + 16: it is then sealed in place.
void SealTransport(const Bytes32& key, uint32_t type, uint32_t receiver, uint64_t counter,
                   std::span<const uint8_t> plain, uint8_t* out);
// Opens the sealed part of a transport message in place; the plaintext length, or nullopt.
std::optional<size_t> OpenTransport(const Bytes32& key, uint64_t counter, std::span<uint8_t> sealed);

// The receive counter window against replays (2048 counters behind the highest seen).
class ReplayWindow {
 public:
  // True when `counter` is new (and records it); call only after the message authenticated.
  bool Accept(uint64_t counter);

 private:
  static constexpr uint64_t kBits = 2048;
  uint64_t top_ = 0;  // highest counter seen plus one; 0: none yet
  std::array<uint64_t, kBits / 64> bits_{};
};

}  // namespace ferrox::transport::wireguard
