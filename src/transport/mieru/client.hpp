// The mieru client: sessions to one server, placed on TCP or UDP underlays that it opens and
// reuses by the multiplexing level. Each session opens with a SOCKS5-style request and is handed
// out once the server's reply has come. An underlay takes no new sessions once it has carried its
// share of bytes (or, over UDP, once it is a minute old, so that new sessions start under a
// current key); a periodic check on the clock seam closes underlays that have carried no session
// for a while, and retired ones as soon as their last session ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/utils/ranges.hpp"
#include "context/context.hpp"
#include "transport/mieru/pattern.hpp"
#include "transport/mux/session.hpp"

namespace ferrox::transport::mieru {

using context::ContextPtr;

struct ClientOptions {
  std::string username;
  std::string password;
  std::string server;  // host name or IP literal
  // Every port of every range is an endpoint of its own.
  std::vector<common::utils::Range<uint16_t>> ports;
  // How often an existing underlay is picked over a new one: 0 (never) .. 3.
  int reuse_factor = 1;
  // Hand out a session at once: its request goes with the first write, and the first read takes
  // the reply first.
  bool no_wait = false;
  std::optional<TrafficPattern> pattern;
  // UDP underlays (through DialPacket) in place of TCP ones.
  bool udp = false;
  // Payload bytes an underlay carries one way before it takes no new sessions; 0: 512 MiB times
  // 2 to the reuse factor.
  uint64_t retire_bytes = 0;
};

// A UDP socket for one underlay and the server address it talks to.
struct PacketDial {
  common::net::PacketConnPtr pc;
  common::net::Addr server;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Dials one underlay to "host:port".
  using DialOut = std::function<Task<Result<common::net::ConnPtr>>(ContextPtr, std::string)>;
  // Opens a socket for one UDP underlay to "host:port".
  using DialPacketOut = std::function<Task<Result<PacketDial>>(ContextPtr, std::string)>;

  struct Private {};
  Client(Private, ClientOptions options, DialOut dial, DialPacketOut dial_packet);
  static std::shared_ptr<Client> New(ClientOptions options, DialOut dial, DialPacketOut dial_packet = nullptr);
  ~Client();

  // A session whose request (`request`, from EncodeRequest) the server has answered with success
  // (with no_wait: one whose answer the first read checks). Any executor.
  Task<Result<common::net::ConnPtr>> Dial(ContextPtr ctx, std::vector<std::byte> request);
  // Closes every underlay and the sessions on them. Later dials start afresh.
  Error Close();
  // Underlays open now.
  size_t NumUnderlays() const;

  // One underlay as the client uses it.
  class Carrier {
   public:
    virtual ~Carrier() = default;
    virtual Task<Result<common::net::ConnPtr>> Open() = 0;
    virtual bool IsClosed() const = 0;
    virtual size_t NumSessions() const = 0;
    // Payload bytes carried so far, the larger direction.
    virtual uint64_t Carried() const = 0;
    virtual void Close() = 0;
  };
  using CarrierPtr = std::shared_ptr<Carrier>;

 private:
  struct Underlay {
    CarrierPtr carrier;
    Duration created{};                  // monotonic
    std::optional<Duration> idle_since;  // monotonic; set while seen without sessions
  };

  // Whether `u` still takes new sessions. Under mu_.
  bool Usable(const Underlay& u, Duration now) const;
  Task<Result<CarrierPtr>> PickUnderlay(ContextPtr ctx);
  Task<Result<CarrierPtr>> NewUnderlay(ContextPtr ctx);
  void Sweep();
  static Task<void> SweepLoop(std::weak_ptr<Client> weak);

  const ClientOptions options_;
  const DialOut dial_;
  const DialPacketOut dial_packet_;

  mutable std::mutex mu_;  // guards what follows
  std::vector<Underlay> underlays_;
  bool sweeping_ = false;
};

}  // namespace ferrox::transport::mieru
