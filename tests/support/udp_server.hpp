// A UDP server of the test's own on a loopback port, serving on a thread: every datagram goes to a
// callback, whose answer (when it gives one) goes back to the sender. Stops when the object goes.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ferrox::test {

class UdpServer {
 public:
  // Runs on the server's thread.
  using Serve = std::function<std::optional<std::string>(std::string_view datagram, const sockaddr_in& from)>;

  explicit UdpServer(Serve serve);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sends from the server's socket (an answer given later than its datagram); from any thread.
  void SendTo(std::string_view data, const sockaddr_in& to) const;

 private:
  void Loop();

  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Echoes every datagram to its sender.
class UdpEcho : public UdpServer {
 public:
  UdpEcho() : UdpServer([](std::string_view d, const sockaddr_in&) { return std::string(d); }) {}
};

}  // namespace ferrox::test
