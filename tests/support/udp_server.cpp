/*
 * Answers loopback UDP datagrams on a background thread: the constructor binds and starts it, Loop
 * feeds received datagrams to serve_, and the destructor stops it.
 */
#include "support/udp_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/peer_process.hpp"

namespace ferrox::test {

UdpServer::UdpServer(Serve serve) : serve_(std::move(serve)) {
  fd_ = BindLoopback(SOCK_DGRAM, port_);
  // Started last, since Loop reads fd_ at once.
  thread_ = std::thread([this] { Loop(); });
}

UdpServer::~UdpServer() {
  stop_ = true;
  // Joined before the close, so Loop cannot touch a closed descriptor.
  thread_.join();
  close(fd_);
}

void UdpServer::SendTo(std::string_view data, const sockaddr_in& to) const {
  sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void UdpServer::Loop() {
  std::vector<char> buf(65536);
  while (!stop_) {
    // Short polls: the destructor's stop is seen within one.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Zero is no error: an empty datagram still reaches serve_.
    if (n < 0) continue;
    if (auto reply = serve_(std::string_view(buf.data(), static_cast<size_t>(n)), from)) SendTo(*reply, from);
  }
}

}  // namespace ferrox::test
