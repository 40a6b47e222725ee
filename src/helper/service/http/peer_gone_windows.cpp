#include "helper/service/http/peer_gone.hpp"

#include <winsock2.h>

namespace ferrox::helper::service::http {

// Winsock has no signal for the peer's end of the stream apart from a read: a peek that finds the
// end (0 bytes) or a reset says the peer has gone. Bytes still waiting hide an end behind them;
// a client does not send more while it waits for its reply, so that costs nothing in practice.
bool PeerGone(int fd) {
  const auto s = static_cast<SOCKET>(static_cast<unsigned int>(fd));
  WSAPOLLFD p{s, POLLRDNORM, 0};
  const int ready = ::WSAPoll(&p, 1, 0);
  if (ready != 1) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  const int n = ::recv(s, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace ferrox::helper::service::http
