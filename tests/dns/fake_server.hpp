// A UDP DNS server of the test's own on loopback: it records every query it receives and answers
// through a callback (no answer when the callback returns nothing), so a test can see what a client
// sent and play a server that never answers.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "component/dnsmsg/message.hpp"
#include "support/udp_server.hpp"

namespace ferrox::dns::testing {

class FakeUdpServer {
 public:
  using Answer = std::function<std::optional<component::dnsmsg::Message>(const component::dnsmsg::Message&)>;

  explicit FakeUdpServer(Answer answer = nullptr) : answer_(std::move(answer)) {}
  uint16_t Port() const { return server_.Port(); }
  std::string Addr() const { return server_.Addr(); }
  std::vector<component::dnsmsg::Message> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  std::optional<std::string> Serve(std::string_view datagram) {
    auto q = component::dnsmsg::Message::Parse(
        std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()));
    if (!q) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      queries_.push_back(*q);
    }
    if (!answer_) return std::nullopt;
    auto reply = answer_(*q);
    if (!reply) return std::nullopt;
    auto wire = reply->Pack();
    if (!wire) return std::nullopt;
    return std::string(wire->begin(), wire->end());
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<component::dnsmsg::Message> queries_;
  // Last: stops serving before the rest goes.
  test::UdpServer server_{[this](std::string_view d, const sockaddr_in&) { return Serve(d); }};
};

}  // namespace ferrox::dns::testing
