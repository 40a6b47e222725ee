// The version 2 server: a QUIC endpoint whose connections become proxy connections once one
// HTTP/3 request authenticates them. Proxy streams dial their "host:port" through the caller;
// UDP sessions, created by the first message carrying their ID, each get an outbound socket of
// their own and end after a quiet minute.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "transport/hysteria/v2/auth.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::hysteria::v2 {

struct ServerOptions {
  // Password to user name.
  std::map<std::string, std::string> users;
  uint64_t up = 0;    // bytes per second, 0 unset
  uint64_t down = 0;  // bytes per second, 0 no limit
  bool ignore_client_bandwidth = false;
  size_t udp_mtu = 1197;
  uint32_t cwnd = 0;  // BBR's initial window in packets when no rate is fixed (0: 32)
  Duration udp_idle = std::chrono::seconds(60);
  // Dials the target of a proxy stream for `user`; its failure is the error response.
  std::function<Task<Result<common::net::ConnPtr>>(std::string address, std::string user)> dial;
  // Instead of `dial`: takes the stream, already answered OK, to its end (a tunnel that dials
  // on its own).
  std::function<Task<void>(std::string address, std::string user, common::net::ConnPtr stream)> handle;
  // Opens the outbound socket of a UDP session for `user`, whose client is at `source`.
  std::function<Task<Result<common::net::PacketConnPtr>>(std::string user, common::net::Addr source)> listen;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(ServerOptions options, std::shared_ptr<AuthFront> front) : o_(std::move(options)), front_(std::move(front)) {}

  // Serves every connection `endpoint` accepts until it is closed. The task holds the server from
  // its creation, so it may start after the caller let go.
  Task<void> Serve(quic::ServerPtr endpoint) { return AcceptLoop(shared_from_this(), std::move(endpoint)); }
  // Serves one connection until it ends; the task holds the server as Serve's does.
  Task<void> ServeConnection(quic::ConnectionPtr conn) { return ServeOne(shared_from_this(), std::move(conn)); }

  // The sending rate chosen for the last authenticated connection (0: BBR).
  uint64_t LastSendRate() const { return last_rate_; }

 private:
  struct Conn;
  // `self` keeps the server alive for the whole task: each may outlive every other holder.
  static Task<void> AcceptLoop(std::shared_ptr<Server> self, quic::ServerPtr endpoint);
  static Task<void> ServeOne(std::shared_ptr<Server> self, quic::ConnectionPtr conn);
  Task<void> ProxyStream(std::shared_ptr<Server> self, std::shared_ptr<Conn> c, common::net::ConnPtr stream);
  Task<void> Datagrams(std::shared_ptr<Server> self, std::shared_ptr<Conn> c);

  ServerOptions o_;
  std::shared_ptr<AuthFront> front_;
  std::atomic<uint64_t> last_rate_{0};
};

}  // namespace ferrox::transport::hysteria::v2
