/*
 * Sends one datagram to the socket named in the environment. The result decides whether the
 * service body goes on to serve: on false it returns first.
 */
#include "helper/service/host/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ferrox::helper::service::host {

bool NotifyReady() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return true;
  std::string_view path(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict size limit leaves room for a path's terminating zero, which the zeroed addr already
  // holds.
  if ((path.front() != '/' && path.front() != '@') || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path.front() == '@') addr.sun_path[0] = '\0';  // the abstract namespace
  // An abstract name is delimited by length alone, so a trailing zero would become part of it:
  // "@abc" counts 4 bytes, "/run/n" counts 7.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                       (path.front() == '/' ? 1 : 0));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  static constexpr std::string_view kReady = "READY=1";
  ssize_t sent = ::sendto(fd, kReady.data(), kReady.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(kReady.size());
}

}  // namespace ferrox::helper::service::host
