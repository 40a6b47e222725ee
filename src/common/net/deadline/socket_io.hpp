// What the socket connections and listeners (TCP, UDP, Unix-domain) do alike with their kernel
// socket beyond DeadlineSocket: open or adopt a descriptor that is close-on-exec and non-blocking,
// and accept under the DeadlineIo that serialises Close against the calls on the descriptor.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/append.hpp>

#include "base/result.hpp"
#include "common/net/asio_error.hpp"
#include "common/net/deadline/socket_deadline.hpp"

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

// The next connection on a listening socket, as a close-on-exec, non-blocking descriptor; waits
// for one under `io` (Close ends the wait with Error::Closed()). A connection that died in the
// queue is skipped.
template <typename Acceptor>
Task<Result<int>> AcceptDescriptor(DeadlineIo& io, Acceptor& acceptor) {
  for (;;) {
    // accept4 straight on the descriptor: Asio's accept cannot set close-on-exec atomically.
    auto accepted = io.Locked([&acceptor](bool closed) -> Result<int> {
      if (closed) return Error::Closed();
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return fd;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return -1;
      return Error::FromErrno(errno);
    });
    if (!accepted || *accepted >= 0) co_return accepted;
    IoResult waited = co_await io.Run(DeadlineIo::kRead, [&acceptor](auto handler) {
      acceptor.async_wait(Acceptor::wait_read, asio::append(std::move(handler), size_t{0}));
    });
    if (waited.err) co_return waited.err;
  }
}

}  // namespace ferrox::common::net::detail
