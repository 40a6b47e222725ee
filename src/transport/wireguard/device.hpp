// The tunnel device: peers configured by the set-form configuration text, handshakes as initiator
// and responder, cookie replies, transport data, the protocol's timers (rekey, retry, keepalive,
// session expiry) and, with an obfuscation block, the obfuscated wire format.
//
// Threading: everything but the constructor, IpcSet and Close runs on the executor given at
// construction (a strand), and callers of SendPacket are on it already; the delivery callback is
// called there too. IpcSet and Close hop onto it themselves.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock_timer.hpp"
#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/net/netip.hpp"
#include "transport/wireguard/noise.hpp"
#include "transport/wireguard/obfuscation.hpp"

namespace ferrox::transport::wireguard {

// The protocol's timer constants; tests shorten them.
struct Timings {
  Duration rekey_after_time = std::chrono::seconds(120);
  Duration reject_after_time = std::chrono::seconds(180);
  Duration rekey_attempt_time = std::chrono::seconds(90);
  Duration rekey_timeout = std::chrono::seconds(5);
  Duration keepalive_timeout = std::chrono::seconds(10);
  Duration cookie_lifetime = std::chrono::seconds(120);
};

using Reserved = std::array<uint8_t, 3>;

struct DeviceOptions {
  Executor strand;
  // Opens the device's UDP socket (unconnected: packets are addressed to each peer's endpoint).
  std::function<Task<Result<common::net::PacketConnPtr>>()> open;
  // Receives each decrypted IP packet whose source the sending peer is allowed to use.
  std::function<void(std::span<const uint8_t>)> deliver;
  // Socket errors ("connect to server: …", "read packet: …").
  std::function<void(const Error&)> on_error;
  // The obfuscated variant: its keys are accepted by IpcSet.
  bool obfuscated = false;
  // Rewrites bytes 1..3 of every sent message (and zeroes them on receipt).
  bool reserved_handling = true;
  Reserved default_reserved{};
  size_t mtu = 1408;
  Timings timings;
  // Initiations a second beyond which the device counts as under load: further initiations must
  // carry a cookie for their source address (mac2), the others are answered with a cookie reply.
  uint32_t load_initiations = 64;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  explicit Device(DeviceOptions options);
  ~Device();

  // Applies a configuration text (key=value lines). Any thread.
  Task<Error> IpcSet(std::string text);
  // Starts receiving. Any thread, once.
  void Start();
  // Stops the device and closes its socket. Any thread, idempotent.
  void Close();

  // Encrypts an IP packet to the peer whose allowed prefixes hold its destination; queued while a
  // handshake runs, dropped without a peer. On the strand.
  void SendPacket(std::span<const uint8_t> ip);
  // The reserved triple used for messages to `endpoint`; ClearReserved empties the table. Any
  // thread: applied on the strand in the order of the calls (and before a later IpcSet).
  void SetReserved(const common::net::AddrPort& endpoint, Reserved r);
  void ClearReserved();

  // Completed handshakes, both roles. Any thread.
  uint64_t Handshakes() const { return handshakes_.load(std::memory_order_relaxed); }
  // Cookie replies sent while under load. Any thread.
  uint64_t CookieReplies() const { return cookie_replies_.load(std::memory_order_relaxed); }
  // The public key of this device's private key (zeros before one is set). On the strand.
  const Bytes32& PublicKey() const { return self_.pub; }

 private:
  struct Session {
    SessionKeys keys;
    Duration created{};
    uint64_t send_counter = 0;
    ReplayWindow replay;
    bool initiator = false;
  };
  struct Peer {
    RemoteKeys keys;
    std::optional<common::net::AddrPort> endpoint;
    std::vector<common::net::Prefix> allowed;
    uint32_t keepalive_s = 0;
    std::optional<InitiatorState> pending;
    Duration first_attempt{}, last_init_sent{};
    std::optional<Mac16> cookie;
    Duration cookie_time{};
    std::array<uint8_t, 12> last_timestamp{};
    std::optional<Session> current, previous, next;
    std::deque<std::vector<uint8_t>> queue;
    Duration last_sent{}, last_data_received{}, unanswered_since{};
    bool unanswered = false;
  };

  Error applyLine(std::string_view key, std::string_view value, Peer*& peer, bool& skip_peer);
  Peer* peerFor(const common::net::IPAddr& dst);
  void initiate(Peer& p, Duration now);
  void sendTransport(Peer& p, std::span<const uint8_t> plain);
  void sendDatagram(const common::net::AddrPort& to, std::vector<uint8_t> msg, MessageKind kind);
  void writeRaw(const common::net::AddrPort& to, std::vector<uint8_t> data);
  void handleDatagram(std::span<uint8_t> d, const common::net::AddrPort& from);
  void handleInitiation(std::span<uint8_t> msg, const common::net::AddrPort& from);
  void handleResponse(std::span<uint8_t> msg, const common::net::AddrPort& from);
  void handleCookie(std::span<uint8_t> msg);
  void handleTransport(std::span<uint8_t> msg, const common::net::AddrPort& from);
  void flushQueue(Peer& p);
  // Counts an initiation; true when the device is under load.
  bool underLoad();
  // The cookie for `source` under the current secret (renewed after the cookie lifetime).
  Mac16 cookieFor(const common::net::AddrPort& source);
  void tick();
  void armTick();
  uint32_t newIndex();
  // Hands the datagrams already waiting on `conn` to handleDatagram, several per system call,
  // without waiting.
  void drainSocket(const common::net::PacketConnPtr& conn);
  void handleFrom(std::span<uint8_t> d, const common::net::Addr& from);
  // `self` keeps the device from the task's creation.
  Task<void> receiveLoop(std::shared_ptr<Device> self);
  Task<void> writeLoop(std::shared_ptr<Device> self);

  DeviceOptions opt_;
  KeyPair self_;
  Bytes32 mac1_self_{};  // HASH("mac1----" || own public key): MAC of messages sent to us
  Bytes32 cookie_key_self_{};  // HASH("cookie--" || own public key): seals our cookie replies
  Bytes32 cookie_secret_{};
  std::optional<Duration> cookie_secret_time_;
  Duration load_window_start_{};
  uint32_t load_initiations_ = 0;
  Obfuscation obfs_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::map<std::string, Reserved> reserved_;
  common::net::PacketConnPtr conn_;
  struct ReceiveBatch;
  std::unique_ptr<ReceiveBatch> batch_;  // for drainSocket, made on its first use
  std::deque<std::pair<common::net::AddrPort, std::vector<uint8_t>>> out_;
  std::unique_ptr<asio::steady_timer> out_signal_;
  ClockTimer tick_timer_;
  uint64_t sent_datagrams_ = 0;
  Duration last_i_set_{};
  bool i_set_sent_ = false;
  bool started_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> handshakes_{0};
  std::atomic<uint64_t> cookie_replies_{0};
};

}  // namespace ferrox::transport::wireguard
