// What the TCP and UDP connections and the TCP listener do alike with their kernel socket: open or
// adopt a descriptor that is close-on-exec and non-blocking, close it once, and set per-direction
// deadlines, all under the DeadlineIo that serialises Close against the calls on the descriptor.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include "base/result.hpp"
#include "common/net/asio_error.hpp"
#include "common/net/deadline_io.hpp"

namespace ferrox::common::net::detail {

// `fd` as an Asio socket (or acceptor) of `protocol` on `ex`; the descriptor is closed when Asio
// refuses it.
template <typename Socket, typename Protocol>
Result<Socket> AdoptDescriptor(const Executor& ex, const Protocol& protocol, int fd) {
  Socket socket(ex);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return FromAsio(ec);
  }
  return socket;
}

// A new socket of `type` in `protocol`'s family. Asio opens sockets without close-on-exec; a child
// process must never inherit one.
template <typename Socket, typename Protocol>
Result<Socket> OpenDescriptor(const Executor& ex, const Protocol& protocol, int type) {
  int fd = ::socket(protocol.family(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return Error::FromErrno(errno);
  return AdoptDescriptor<Socket>(ex, protocol, fd);
}

// Closes `socket` through `io` the first time; "use of closed network connection" after that.
template <typename Socket>
Error CloseOnce(DeadlineIo& io, Socket& socket) {
  bool first = io.Close([&socket] {
    boost::system::error_code ec;
    socket.close(ec);
  });
  return first ? Error{} : Error::Closed();
}

// Sets the deadline of one direction unless the socket is closed.
inline Error SetDirectionDeadline(DeadlineIo& io, DeadlineIo::Dir dir, Deadline d) {
  if (io.IsClosed()) return Error::Closed();
  io.SetDeadline(dir, d);
  return {};
}

// The descriptor while the socket is open, else -1.
inline int OpenDescriptorOf(DeadlineIo& io, int fd) {
  return io.Locked([fd](bool closed) { return closed ? -1 : fd; });
}

}  // namespace ferrox::common::net::detail
