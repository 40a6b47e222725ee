// What the socket connections and listeners (TCP, UDP, Unix-domain) do alike with their kernel
// socket beyond DeadlineSocket: open or adopt a descriptor that is close-on-exec and non-blocking,
// and accept under the DeadlineIo that serialises Close against the calls on the descriptor.
#pragma once

#include <cerrno>

#include <boost/asio/append.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#include "base/result.hpp"
#include "common/net/asio_error.hpp"
#include "common/net/deadline/drained_wait.hpp"
#include "common/net/deadline/socket_deadline.hpp"
#include "common/net/socket_calls.hpp"

namespace ferrox::common::net::detail {

// Asio takes an assigned descriptor for one that may be shared with another (a dup): it removes it
// from its epoll set with a call of its own before closing it, and it makes it non-blocking with
// another before the first operation. A descriptor we opened or accepted is ours alone and
// non-blocking from the start; recorded as such, each socket is spared both calls. (Asio keeps
// that record out of its interface: it is reached through the member its sockets derive.)
template <typename Socket>
void NoteOwnNonBlocking(Socket& socket) {
  struct Access : Socket {
    static auto& State(Socket& s) { return (s.*&Access::impl_).get_implementation().state_; }
  };
  namespace ops = asio::detail::socket_ops;
  auto& state = Access::State(socket);
  state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
}

// `fd` as an Asio socket (or acceptor) of `protocol` on `ex`; the descriptor is closed when Asio
// refuses it. `fd` must be close-on-exec, non-blocking and not shared with any other descriptor.
template <typename Socket, typename Protocol>
Result<Socket> AdoptDescriptor(const Executor& ex, const Protocol& protocol, int fd) {
  Socket socket(ex);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    sys::CloseSocket(fd);
    return FromAsio(ec);
  }
  // An acceptor keeps its record private; it is opened once per listener.
  if constexpr (requires { socket.non_blocking(); } && !requires { socket.listen(); }) NoteOwnNonBlocking(socket);
  return socket;
}

// A new socket of `type` in `protocol`'s family. Asio opens sockets without close-on-exec; a child
// process must never inherit one.
template <typename Socket, typename Protocol>
Result<Socket> OpenDescriptor(const Executor& ex, const Protocol& protocol, int type) {
  int fd = sys::OpenSocket(protocol.family(), type, protocol.protocol());
  if (fd < 0) return Error::FromErrno(errno);
  return AdoptDescriptor<Socket>(ex, protocol, fd);
}

// The next connection queued on a listening socket, as a close-on-exec, non-blocking descriptor,
// taken at once under `io` (Error::Closed() once it is closed); -1 when none is queued. A connection
// that died in the queue counts as none. `peer` (optional) receives the address of its other end.
template <typename Acceptor>
Result<int> TryAcceptDescriptor(DeadlineIo& io, Acceptor& acceptor, typename Acceptor::endpoint_type* peer = nullptr) {
  // Straight on the descriptor: Asio's accept cannot set close-on-exec atomically.
  return io.Locked([&acceptor, peer](bool closed) -> Result<int> {
    if (closed) return Error::Closed();
    socklen_t len = peer != nullptr ? static_cast<socklen_t>(peer->capacity()) : 0;
    int fd = sys::AcceptSocket(static_cast<int>(acceptor.native_handle()), peer != nullptr ? peer->data() : nullptr,
                               peer != nullptr ? &len : nullptr);
    if (fd >= 0) {
      if (peer != nullptr) peer->resize(len);
      return fd;
    }
    if (sys::WouldBlock(errno) || errno == ECONNABORTED) return -1;
    return Error::FromErrno(errno);
  });
}

// The next connection on a listening socket, as TryAcceptDescriptor takes it; waits for one under
// `io` (Close ends the wait with Error::Closed()). `drained`: the caller's TryAcceptDescriptor has
// just found the queue empty, so the first thing is the wait. `exclusive`: the socket is watched
// with WatchExclusively.
template <typename Acceptor>
Task<Result<int>> AcceptDescriptor(DeadlineIo& io, Acceptor& acceptor,
                                   typename Acceptor::endpoint_type* peer = nullptr, bool drained = false,
                                   bool exclusive = false) {
  for (;;) {
    if (!drained) {
      auto accepted = TryAcceptDescriptor(io, acceptor, peer);
      if (!accepted || *accepted >= 0) co_return accepted;
    }
    drained = false;
    // The accept has just found the queue empty: the wait needs no re-arm of the descriptor.
    IoResult waited = co_await io.Run(DeadlineIo::kRead, [&acceptor, exclusive](auto handler) {
      AsyncWaitDrained(acceptor, Acceptor::wait_read, asio::append(std::move(handler), size_t{0}), exclusive);
    });
    if (waited.err) co_return waited.err;
  }
}

}  // namespace ferrox::common::net::detail
