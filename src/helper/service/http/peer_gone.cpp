#include "helper/service/http/peer_gone.hpp"

#include <poll.h>

namespace ferrox::helper::service::http {

// The peer's end of the stream shows as POLLRDHUP even while unread bytes wait before it.
bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace ferrox::helper::service::http
