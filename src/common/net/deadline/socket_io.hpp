// What the socket connections and listeners (TCP, UDP, Unix-domain) do alike with their kernel
// socket: open or adopt a descriptor that is close-on-exec and non-blocking, close it once, and set per-direction
// deadlines, all under the DeadlineIo that serialises Close against the calls on the descriptor.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>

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

// Writes all of `data` on a stream socket, one write_some after the other, under the write
// direction's deadline; the count written comes back with the error that stopped it. `keep` holds
// the connection that owns `io` and `socket` until the write is over.
template <typename Socket>
Task<IoResult> WriteAll(std::shared_ptr<const void> keep, DeadlineIo& io, Socket& socket,
                        std::span<const std::byte> data) {
  size_t total = 0;
  while (total < data.size()) {
    auto rest = data.subspan(total);
    IoResult r = co_await io.Run(DeadlineIo::kWrite, [&](auto handler) {
      // Asio sends with MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
      socket.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(handler));
    });
    total += r.n;
    if (r.err) co_return IoResult{total, r.err};
  }
  co_return IoResult{total, {}};
}

// Half-closes a stream socket (no more sends) unless it is closed.
template <typename Socket>
Error ShutdownSend(DeadlineIo& io, Socket& socket) {
  return io.Locked([&socket](bool closed) -> Error {
    if (closed) return Error::Closed();
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_send, ec);
    return FromAsio(ec);
  });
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

// The descriptor while the socket is open, else -1.
inline int OpenDescriptorOf(DeadlineIo& io, int fd) {
  return io.Locked([fd](bool closed) { return closed ? -1 : fd; });
}

}  // namespace ferrox::common::net::detail
