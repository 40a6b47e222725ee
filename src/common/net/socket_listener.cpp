#include "common/net/socket_listener.hpp"

#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/deadline/drained_wait.hpp"
#include "common/net/deadline/socket_io.hpp"
#include "common/net/tcp_conn.hpp"
// Declare the instantiations below extern: a declaration must come before its definition when
// sources are compiled together.
#include "common/net/tcp_listener.hpp"
#include "common/net/unix_conn.hpp"

namespace ferrox::common::net::detail {

template <typename Protocol, typename ConnType>
SocketListener<Protocol, ConnType>::SocketListener(const Executor& ex, Acceptor acceptor,
                                                   Addr (*addr)(const Endpoint&))
    : ex_(ex), acceptor_(std::move(acceptor)), addr_(addr) {
  boost::system::error_code ec;
  local_ep_ = acceptor_.Get().local_endpoint(ec);
  if (!ec) local_ = addr(local_ep_);
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    accepted_local_ = !ec && !local_ep_.address().is_unspecified();
  }
}

// A TCP connection is told its ends as far as the accept knows them, sparing it the calls that
// would ask the kernel.
template <typename Protocol, typename ConnType>
Task<Result<ConnPtr>> SocketListener<Protocol, ConnType>::AcceptOn(Executor ex) {
  // The accept is tried before any wait: under load the next connection is often queued already
  // and is taken without a round through the reactor; the wait (an epoll re-arm) comes only once an
  // accept finds none. Waiting first after every connection cost a re-arm per connection and more
  // epoll_wait calls than the accepts it spared. A long run of connections queued at once still
  // lets the thread's other work (the sessions just accepted) go on now and then.
  if (++accepts_in_turn_ == kAcceptsPerTurn) {
    accepts_in_turn_ = 0;
    co_await asio::post(asio::use_awaitable);
  }
  Endpoint peer;
  // A connection already queued is taken without a coroutine of its own.
  auto accepted = TryAcceptDescriptor(acceptor_.Io(), acceptor_.Get(), &peer);
  if (accepted && *accepted < 0) {
    accepted = co_await AcceptDescriptor(acceptor_.Io(), acceptor_.Get(), &peer, true, exclusive_);
  }
  CO_TRY(int fd, std::move(accepted));
  auto socket = AdoptDescriptor<typename Protocol::socket>(ex, local_ep_.protocol(), fd);
  if (!socket) co_return socket.error();
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    // A TCP connection's readers all read before they first wait: its relay's first wait then
    // needs no re-arm (drained_wait.hpp).
    NoteReadDrained(*socket);
  }
  if constexpr (requires { ConnType::WithEnds(std::move(*socket), true, &peer, peer); }) {
    co_return ConnPtr(
        ConnType::WithEnds(std::move(*socket), options_inherited_, accepted_local_ ? &local_ep_ : nullptr, peer));
  } else {
    co_return ConnPtr(ConnType::Make(std::move(*socket)));
  }
}

template class SocketListener<asio::ip::tcp, TcpConn>;
template class SocketListener<asio::local::stream_protocol, UnixConn>;

}  // namespace ferrox::common::net::detail
