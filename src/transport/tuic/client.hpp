// The TUIC client of either version: one QUIC connection at a time, made on first use,
// authenticated in the background and made again after it fails; TCP streams and UDP
// associations over it.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/runtime/async_mutex.hpp"
#include "common/utils/uuid.hpp"
#include "constant/adapters.hpp"
#include "context/context.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/tuic/protocol.hpp"
#include "transport/tuic/relay.hpp"

namespace ferrox::transport::tuic {

struct ClientOptions {
  uint8_t version = kVersion5;
  quic::ClientOptions quic;
  common::utils::UUID uuid;  // version 5
  std::string password;      // version 5
  std::array<std::byte, 32> token{};  // version 4: GenTKN of the token text
  RelayMode relay_mode = RelayMode::kNative;
  std::string congestion_controller;
  uint32_t cwnd = 32;
  Duration request_timeout{};  // version 4; zero waits without a deadline
  bool fast_open = false;      // version 4
  size_t max_udp_relay_packet_size = 1252;
  int64_t max_open_streams = 100;
};

// Gives the datagram connection to dial from and the server's address.
struct DialResult {
  common::net::PacketConnPtr pc;
  common::net::Addr server;
};
using DialFunc = std::function<Task<Result<DialResult>>(context::ContextPtr)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private, std::shared_ptr<const ClientOptions> options, bool udp, DialFunc dial);
  ~Client();
  static std::shared_ptr<Client> New(std::shared_ptr<const ClientOptions> options, bool udp, DialFunc dial);

  // A stream to the record's target; the caller's bytes follow the Connect on it.
  Task<Result<common::net::ConnPtr>> DialContext(context::ContextPtr ctx, const constant::Metadata& m);
  // A new UDP association; every write names its own target.
  Task<Result<common::net::PacketConnPtr>> ListenPacket(context::ContextPtr ctx);

  int64_t OpenStreams() const { return open_streams_.load(std::memory_order_acquire); }
  Duration LastVisited() const { return Duration(last_visited_.load(std::memory_order_acquire)); }
  void SetLastVisited(Duration t) { last_visited_.store(t.count(), std::memory_order_release); }
  // The owner lets go: the connection closes once no stream or association is counted.
  void Close();

  struct Assoc;

 private:
  Task<Result<quic::ConnectionPtr>> GetConn(context::ContextPtr ctx);
  // Forgets `conn` (when current), closes it with `err`'s text and ends every association.
  void ForceClose(const quic::ConnectionPtr& conn, const Error& err);
  // The error rule: a failure that took the connection down forgets it.
  void Defer(const quic::ConnectionPtr& conn, const Error& err);
  bool TakeStream();
  void GiveBackLater();
  void StartTasks(const quic::ConnectionPtr& conn);
  Task<Result<common::net::ConnPtr>> CheckResponse(common::net::ConnPtr stream);
  void Deliver(Packet p);

  const std::shared_ptr<const ClientOptions> options_;
  const bool udp_;
  const DialFunc dial_;
  common::runtime::AsyncMutex conn_mu_;
  std::mutex mu_;  // guards conn_ and assocs_
  quic::ConnectionPtr conn_;
  std::map<uint32_t, std::shared_ptr<Assoc>> assocs_;
  std::atomic<int64_t> open_streams_{0};
  std::atomic<bool> closed_{false};
  std::atomic<Duration::rep> last_visited_{0};
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace ferrox::transport::tuic
