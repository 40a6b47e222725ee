/*
 * Exchanges raw bytes with a loopback server over a blocking socket, with poll bounding each wait.
 * One deadline, set after the first send, covers all reading, and whatever arrived by then is
 * returned. A failed connect gives an empty reply that is not marked closed.
 */
#include "fixture.hpp"

#include <algorithm>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ferrox::testing::http {

RawReply RawExchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit,
                     const std::string& repeat) {
  RawReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  auto send_all = [fd](const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  };
  send_all(request);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int wait = repeat.empty() ? static_cast<int>(left.count()) : std::min(100, static_cast<int>(left.count()));
    pollfd p{fd, POLLIN, 0};
    // Repeats go out only after a wait without input, so steady data holds them back. Without a
    // repeat, the wait spans all the time left and the next pass ends the loop.
    if (::poll(&p, 1, wait) <= 0) {
      if (!repeat.empty()) send_all(repeat);
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    reply.data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace ferrox::testing::http
