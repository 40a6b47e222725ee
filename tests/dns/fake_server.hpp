// A UDP DNS server of the test's own on loopback: it records every query it receives and answers
// through a callback (no answer when the callback returns nothing), so a test can see what a client
// sent and play a server that never answers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "component/dnsmsg/message.hpp"

namespace ferrox::dns::testing {

class FakeUdpServer {
 public:
  using Answer = std::function<std::optional<component::dnsmsg::Message>(const component::dnsmsg::Message&)>;

  explicit FakeUdpServer(Answer answer = nullptr) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeUdpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<component::dnsmsg::Message> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  void Loop() {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto q = component::dnsmsg::Message::Parse(std::span(buf.data(), size_t(n)));
      if (!q) continue;
      {
        std::lock_guard lock(mu_);
        queries_.push_back(*q);
      }
      if (!answer_) continue;
      auto reply = answer_(*q);
      if (!reply) continue;
      auto wire = reply->Pack();
      if (wire) ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<component::dnsmsg::Message> queries_;
  std::thread thread_;
};

}  // namespace ferrox::dns::testing
