// The VLESS encryption layer: VLESS over a plain byte stream, protected by a hybrid post-quantum
// key exchange (ML-KEM-768 with X25519) and the records of encryption_conn.hpp instead of TLS.
//
// Settings. The client's `encryption` and the server's `decryption` are dot-separated:
//   mlkem768x25519plus . native|xorpub|random . <client: 0rtt|1rtt; server: N or N-M seconds[s]>
//   . items...
// An item of 20 characters or more is a key in unpadded URL-safe base64: for the client an X25519
// public key (32 bytes) or an ML-KEM-768 encapsulation key (1184), for the server an X25519
// private key (32) or an ML-KEM-768 seed (64). Shorter items, joined by ".", are the padding
// setting: P-A-B triples, lengths and gaps (ms) in turn.
//
// Handshake. The client's first message opens with an IV and the relay section, which chains the
// configured keys: each key's fresh public value (an X25519 share or an ML-KEM ciphertext),
// followed by the next key's hash masked with the previous secret, so that only the holder of
// every private key reaches the last secret, which keys the relay AEAD protecting the rest. The
// full form then carries fresh ML-KEM-768 and X25519 keys and the server answers with its
// ciphertext and share (forward secrecy) and a ticket; the 0-RTT form presents a still valid
// ticket instead and the first records ride with the hello. "xorpub" also masks the public values
// of the relay section with a stream keyed by the key's bytes; "random" masks in addition every
// record header (XorConn).
//
// Instances live as long as their proxy or listener and are shared by all its connections;
// handshakes of one instance may run in parallel.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <map>
#include <deque>
#include <mutex>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "transport/vless/encryption_conn.hpp"

namespace ferrox::transport::vless::encryption {

enum class XorMode : uint32_t {
  kNative = 0,  // nothing masked
  kXorPub = 1,  // the relay section's public values masked
  kRandom = 2,  // those, and every record header in both directions
};

// One triple of the padding setting: with probability P percent a value drawn from
// [min(A,B), max(A,B)).
struct PaddingItem {
  int64_t p = 0, a = 0, b = 0;
};
struct Padding {
  std::vector<PaddingItem> lens;
  std::vector<PaddingItem> gaps;  // milliseconds
};
// Parses a padding setting ("" gives empty lists).
Result<Padding> ParsePadding(std::string_view spec);

// One handshake's drawn padding: the lengths (their sum `total`) and the gaps after each write.
struct DrawnPadding {
  std::vector<size_t> lens;
  size_t total = 0;
  std::vector<int64_t> gaps;
};
// Draws from `padding`, or from the defaults 100-111-1111.50-0-3333 and gap 75-0-111 when it has no
// lengths.
DrawnPadding DrawPadding(const Padding& padding);

// A relay key: an X25519 key or an ML-KEM-768 one, by the length of its public bytes.
struct RelayKey {
  Bytes public_bytes;                // 32 or 1184
  std::array<std::byte, 32> hash{};  // BLAKE3 of public_bytes
  Bytes private_key;                 // server: the X25519 private key or the ML-KEM decapsulation key
  bool IsMlkem() const { return public_bytes.size() != 32; }
};

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  // `keys` as decoded from the setting; fails "empty nfsPKeysBytes" without any, then with the key's
  // own error or the padding setting's.
  static Result<std::shared_ptr<ClientInstance>> New(const std::vector<Bytes>& keys, XorMode mode, uint32_t seconds,
                                                     std::string_view padding);

  // Runs the client side over `carrier` and returns the record connection that carries the VLESS
  // stream. With a valid ticket nothing is sent yet: the hello leaves with the first write.
  Task<Result<common::net::ConnPtr>> Handshake(common::net::ConnPtr carrier);

  // The cipher of new connections; AES-256-GCM by default where the processor has it. For tests.
  void SetUseAES(bool use_aes) { use_aes_ = use_aes; }
  // Whether a ticket is held that a handshake now would use.
  bool HasTicket();

 private:
  ClientInstance() = default;
  // Expires the ticket that `united_key` came from, unless a newer one replaced it.
  void ExpireTicket(const Bytes& united_key);

  std::vector<RelayKey> keys_;
  size_t relays_length_ = 0;
  XorMode mode_ = XorMode::kNative;
  uint32_t seconds_ = 0;
  Padding padding_;
  bool use_aes_ = true;

  std::shared_mutex mu_;
  int64_t expire_ = 0;  // Unix seconds
  std::array<std::byte, 64> pfs_key_{};
  std::array<std::byte, 16> ticket_{};
};
using ClientInstancePtr = std::shared_ptr<ClientInstance>;

class ServerInstance {
 public:
  // Ticket lifetimes from `seconds_from` to `seconds_to` (0: only the first bound); both 0 or
  // below: no 0-RTT.
  static Result<std::shared_ptr<ServerInstance>> New(const std::vector<Bytes>& keys, XorMode mode,
                                                     int64_t seconds_from, int64_t seconds_to, std::string_view padding);

  // Runs the server side over `conn`; the connection is neither answered nor closed on failure
  // (except for the random bytes a refused ticket gets).
  Task<Result<common::net::ConnPtr>> Handshake(common::net::ConnPtr conn);

  // Drops the ticket tables and files no new ones; handshakes go on working. There is no clean-up
  // task to stop: the handshakes that use the tables sweep out the sessions whose time has come.
  void Close();

  size_t SessionCount();

 private:
  ServerInstance() = default;
  bool KeepsTickets() const { return seconds_from_ > 0 || seconds_to_ > 0; }
  // Drops the sessions whose minute has come. Under the write lock.
  void Sweep(int64_t now);

  struct Session {
    std::array<std::byte, 64> pfs_key{};
    std::mutex mu;
    std::unordered_set<std::string> seen;  // last relay secrets of the 0-RTT hellos it served
  };

  std::vector<RelayKey> keys_;
  size_t relays_length_ = 0;
  XorMode mode_ = XorMode::kNative;
  int64_t seconds_from_ = 0, seconds_to_ = 0;
  Padding padding_;

  std::shared_mutex mu_;
  bool closed_ = false;
  int64_t swept_minute_ = 0;
  std::map<int64_t, std::string> lasts_;  // minute -> last ticket filed under it
  std::deque<std::string> tickets_;       // in issue order
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};
using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// The `encryption` setting: nullptr for "" and "none"; "invaild vless encryption value: %s" for a
// malformed value, "failed to use encryption: %w" when the instance cannot be made.
Result<ClientInstancePtr> NewClient(std::string_view value);
// The `decryption` setting, with "invaild vless decryption value: %s" and
// "failed to use decryption: %w".
Result<ServerInstancePtr> NewServer(std::string_view value);

// Key generation for settings: an X25519 private key with its public key, an ML-KEM-768 seed with
// its encapsulation key (raw bytes).
struct KeyPair {
  Bytes private_key;
  Bytes public_key;
};
KeyPair GenerateX25519();
KeyPair GenerateMlkem768();
// Unpadded URL-safe base64, the form keys take in the settings.
std::string EncodeKey(std::span<const std::byte> key);

}  // namespace ferrox::transport::vless::encryption
