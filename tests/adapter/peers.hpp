// Servers the adapter tests talk to: small in-process echo and scripted servers on loopback
// (blocking sockets on threads of their own), and the external proxies started on ephemeral ports
// with configurations written into a temporary directory. Each stops when the object goes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"
#include "support/udp_server.hpp"

namespace ferrox::test {

// Accepts loopback TCP connections and hands each to `serve` (the socket descriptor) on a thread
// of its own; the descriptor is closed afterwards.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int fd)> serve);
  ~TcpServer();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::function<void(int)> serve_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
};

// Echoes every connection's bytes back until the peer half-closes.
std::unique_ptr<TcpServer> NewEchoServer();

// Reads a request head (through "\r\n\r\n"), records it, answers `response` and then echoes.
struct ScriptedProxy {
  explicit ScriptedProxy(std::string response);
  std::string LastRequest();
  std::unique_ptr<TcpServer> server;
  std::mutex mu;
  std::string last_request;
};


// Helpers for blocking sockets.
bool SendAll(int fd, std::string_view data);
// Reads until `delim` has arrived (and returns everything read) or the peer ends.
std::string ReadUntil(int fd, std::string_view delim);

// The external peers, started on a free port; Ok() false (and a test failure) when one did not
// come up. Tests first require the program (FERROX_REQUIRE_PROGRAM).
struct Peer {
  virtual ~Peer() = default;
  bool Ok() const { return port != 0; }
  uint16_t port = 0;
  TempDir dir;
  std::unique_ptr<PeerProcess> process;
};

// tinyproxy allowing CONNECT to every port.
std::unique_ptr<Peer> StartTinyproxy();
// squid asking for Basic credentials `user`:`pass`.
std::unique_ptr<Peer> StartSquid(const std::string& user, const std::string& pass);
// stunnel serving TLS with `cert_pem`/`key_pem` in front of 127.0.0.1:`backend`.
std::unique_ptr<Peer> StartStunnel(uint16_t backend, const std::string& cert_pem, const std::string& key_pem);
// danted with user name authentication for `user`:`pass` (a user added to bind-mounted copies of
// the password files in a mount namespace of its own) and UDP ASSOCIATE.
std::unique_ptr<Peer> StartDanted(const std::string& user, const std::string& pass);
// microsocks with credentials.
std::unique_ptr<Peer> StartMicrosocks(const std::string& user, const std::string& pass);
// nginx serving `locations` (nginx "location" blocks) on two ports: `port` with keep-alive and
// `second_port` closing each connection after one response.
struct NginxPeer {
  bool Ok() const { return server.Ready(); }
  Nginx server;
  uint16_t port = 0;
  uint16_t second_port = 0;
};
std::unique_ptr<NginxPeer> StartNginx(const std::string& locations);

}  // namespace ferrox::test
