/*
 * Implements the descriptor helpers with Unix calls: a Unix-domain socket pair for each stream and
 * a pipe for the wake signal.
 */
#include "adapter/outbound/ssh_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/unix_conn.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::adapter::outbound::detail {

const short kPollIn = POLLIN;
const short kPollOut = POLLOUT;

std::pair<int, int> StreamPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

// On success the asio socket owns the descriptor; on failure it is closed here, so the caller must
// not close it either way.
Result<common::net::ConnPtr> WrapFd(int fd) {
  asio::local::stream_protocol::socket sock(common::runtime::IoExecutor());
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    close(fd);
    return Error::New(ec.message());
  }
  return common::net::ConnPtr(common::net::UnixConn::Make(std::move(sock)));
}

void MakeNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void ShutdownSend(int fd) { shutdown(fd, SHUT_WR); }

void ShutdownBoth(int fd) { shutdown(fd, SHUT_RDWR); }

bool OpenWake(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

// The result can be ignored: a full pipe already holds a pending wake.
void SignalWake(int fd) {
  char c = 0;
  [[maybe_unused]] ssize_t n = write(fd, &c, 1);
}

// Ends only because the descriptor is non-blocking.
void DrainWake(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

void CloseWake(int fd) { close(fd); }

}  // namespace ferrox::adapter::outbound::detail
