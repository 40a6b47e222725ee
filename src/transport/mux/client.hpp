// The client of the multiplexer session layer: a pool of sessions, each over a carrier the caller's
// dial function opens (a stream to kSessionDestination through some proxy), out of which logical
// streams and datagram flows are opened. A session that ends leaves the pool; a stream whose open
// fails is retried once on a fresh choice.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "transport/mux/session_layer.hpp"

namespace ferrox::transport::mux {

struct ClientOptions {
  Protocol protocol = Protocol::kH2Mux;
  bool padding = false;
  // Pool limits; 0 is no limit. Without max_connections and max_streams, min_streams is 8.
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  // With it, each new session first runs the fixed-rate exchange, and streams always go to the
  // first live session.
  BrutalOptions brutal;
};

class Client {
 public:
  // Opens a carrier for a new session.
  using Dial = std::function<Task<Result<common::net::ConnPtr>>()>;

  Client(Dial dial, ClientOptions options);
  ~Client();

  // A TCP stream to `destination`, its request sent with the first write.
  Task<Result<common::net::ConnPtr>> DialStream(const socks5::Addr& destination);
  // A datagram flow in which every datagram carries its own address (`destination` is the
  // nominal one the request names).
  Task<Result<common::net::PacketConnPtr>> ListenPacket(const socks5::Addr& destination);
  // Closes every session; later opens start new ones.
  void Reset();
  size_t NumSessions() const;

 private:
  // A live session that may take another stream, or a new one.
  Task<Result<SessionPtr>> Pick();
  Task<Result<common::net::ConnPtr>> Open(StreamRequest request);

  const Dial dial_;
  const ClientOptions options_;
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;
};

}  // namespace ferrox::transport::mux
