// The TrustTunnel client: one HTTP/2 connection to the server (dialed, TLS and all, by the
// caller's dial on the first tunnel and again after it died), one CONNECT stream per tunnel; and
// the pool that spreads tunnels over several such clients by their open streams.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "component/http/h2_connector.hpp"
#include "transport/http3/h3_session.hpp"
#include "transport/trusttunnel/conn.hpp"

namespace ferrox::transport::trusttunnel {

// How long a tunnel waits for the answer to its CONNECT (the dial included).
inline constexpr auto kConnectTimeout = std::chrono::seconds(5);
// A client that opened no tunnel for this long is probed; a probe has as long to answer.
inline constexpr auto kHealthInterval = std::chrono::seconds(7);

// A new QUIC connection to the server whose handshake agreed on "h3", with datagrams on.
using QuicDial = std::function<Task<Result<transport::quic::ConnectionPtr>>(const context::ContextPtr& ctx)>;

struct ClientOptions {
  // A new connection to the server with TLS done on it; HTTP/2 is spoken over it whatever ALPN
  // agreed.
  component::http::ConnDial dial;
  // Set: HTTP/3 over the connections it makes, in place of `dial`.
  QuicDial quic_dial;
  std::string server;  // host:port, for the request's URL
  std::string username;
  std::string password;
  // The TLS application protocols; empty stands for "h2" (or "h3" with `quic_dial`).
  std::vector<std::string> alpn;
  bool health_check = false;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails with "require alpn h2" (or "h3") when `alpn` is given without it. Nothing is dialed yet.
  static Result<std::shared_ptr<Client>> New(const ClientOptions& options);
  ~Client();

  // A TCP tunnel to `target` (host:port), returned at once; its first read reports a failed CONNECT.
  common::net::ConnPtr Dial(const std::string& target);
  // The UDP tunnel; every datagram names its own destination.
  common::net::PacketConnPtr ListenPacket();
  // A "_check" probe on the transport, not counted as a stream.
  Task<Error> HealthCheck(context::ContextPtr ctx);
  // Ends the HTTP/2 connection (every tunnel of this client with it) and the probes.
  void Close();
  // Tunnels requested and not yet closed.
  int64_t Count() const { return count_.load(std::memory_order_acquire); }

  struct Private {};
  Client(Private, const ClientOptions& options);

 private:
  std::shared_ptr<common::net::Conn> Open(std::string target, std::string_view user_agent);
  // A CONNECT stream on the live connection (dialed when needed) and the wait for its answer.
  struct Stream {
    common::net::ConnPtr conn;
    std::function<Task<Result<component::http::Response>>()> head;
  };
  Task<Result<Stream>> OpenStream(const context::ContextPtr& ctx, component::http::Request request);
  Task<Result<component::http::H3ClientPtr>> H3(const context::ContextPtr& ctx);
  static Task<void> RunExchange(std::shared_ptr<Client> self, std::shared_ptr<Exchange> ex,
                                component::http::Request request);
  static Task<void> HealthLoop(std::shared_ptr<Client> self);
  void Touch();

  component::http::H2Connector connector_;
  const QuicDial quic_dial_;
  common::runtime::AsyncMutex h3_dialing_;
  std::mutex h3_mu_;
  component::http::H3ClientPtr h3_;
  const std::string server_;
  const std::string auth_;
  const bool health_check_;
  std::atomic<int64_t> count_{0};
  std::once_flag start_;
  std::atomic<bool> closed_{false};
  // Steady-clock nanoseconds of the last successful CONNECT or probe.
  std::atomic<int64_t> last_ok_{0};
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  // Makes the first client at once; its error is the pool's. All three limits 0: 8 connections,
  // a client reused below 5 streams.
  static Result<std::unique_ptr<PoolClient>> New(ClientOptions options);

  Result<common::net::ConnPtr> Dial(const std::string& target);
  Result<common::net::PacketConnPtr> ListenPacket();
  // Closes every client; the pool stays usable and makes a fresh client on the next dial.
  Error Close();

  // The client the next tunnel goes to, made when the limits ask for one.
  Result<ClientPtr> GetClient();
  size_t Size();

 private:
  explicit PoolClient(ClientOptions options);

  std::mutex mu_;
  ClientOptions options_;
  int max_connections_ = 0;
  int min_streams_ = 0;
  int max_streams_ = 0;
  std::vector<ClientPtr> clients_;
};

}  // namespace ferrox::transport::trusttunnel
