#include "common/net/socket_listener.hpp"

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
    : ex_(ex), acceptor_(ex, std::move(acceptor)) {
  boost::system::error_code ec;
  local_ep_ = acceptor_.Get().local_endpoint(ec);
  if (!ec) local_ = addr(local_ep_);
}

template <typename Protocol, typename ConnType>
Task<Result<ConnPtr>> SocketListener<Protocol, ConnType>::AcceptOn(Executor ex) {
  CO_TRY(int fd, co_await AcceptDescriptor(acceptor_.Io(), acceptor_.Get()));
  auto socket = AdoptDescriptor<typename Protocol::socket>(ex, local_ep_.protocol(), fd);
  if (!socket) co_return socket.error();
  if constexpr (requires { ConnType::Make(std::move(*socket), true); }) {
    co_return ConnPtr(ConnType::Make(std::move(*socket), options_inherited_));
  } else {
    co_return ConnPtr(ConnType::Make(std::move(*socket)));
  }
}

template class SocketListener<asio::ip::tcp, TcpConn>;
template class SocketListener<asio::local::stream_protocol, UnixConn>;

}  // namespace ferrox::common::net::detail
