#include "common/net/socket_conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/asio_error.hpp"
#include "common/net/deadline/socket_deadline.hpp"
// The headers that declare the instantiations below extern: a declaration must come before its
// definition when sources are compiled together.
#include "common/net/tcp_conn.hpp"
#include "common/net/unix_conn.hpp"

namespace ferrox::common::net::detail {

template <typename Protocol>
SocketConn<Protocol>::SocketConn(Socket socket, Addr (*addr)(const Endpoint&))
    : ex_(socket.get_executor()), socket_(ex_, std::move(socket)) {
  boost::system::error_code ec;
  auto local = KernelSocket().local_endpoint(ec);
  if (!ec) local_ = addr(local);
  auto remote = KernelSocket().remote_endpoint(ec);
  if (!ec) remote_ = addr(remote);
}

template <typename Protocol>
Task<IoResult> SocketConn<Protocol>::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  auto self = shared_from_this();  // the socket must outlive the operation
  co_return co_await socket_.Io().Run(DeadlineIo::kRead, [&](auto handler) {
    KernelSocket().async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
}

template <typename Protocol>
Task<IoResult> SocketConn<Protocol>::Write(std::span<const std::byte> data) {
  auto self = shared_from_this();  // the socket must outlive the operation
  size_t total = 0;
  while (total < data.size()) {
    auto rest = data.subspan(total);
    IoResult r = co_await socket_.Io().Run(DeadlineIo::kWrite, [&](auto handler) {
      // Asio sends with MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
      KernelSocket().async_write_some(asio::buffer(rest.data(), rest.size()), std::move(handler));
    });
    total += r.n;
    if (r.err) co_return IoResult{total, r.err};
  }
  co_return IoResult{total, {}};
}

template <typename Protocol>
Error SocketConn<Protocol>::CloseWrite() {
  return socket_.Io().Locked([this](bool closed) -> Error {
    if (closed) return Error::Closed();
    boost::system::error_code ec;
    KernelSocket().shutdown(Socket::shutdown_send, ec);
    return FromAsio(ec);
  });
}

template <typename Protocol>
Task<Error> SocketConn<Protocol>::WaitReady(StreamSocket::Dir dir) {
  auto self = shared_from_this();
  const auto d = dir == StreamSocket::Dir::kRead ? DeadlineIo::kRead : DeadlineIo::kWrite;
  auto what = d == DeadlineIo::kRead ? Socket::wait_read : Socket::wait_write;
  IoResult r = co_await socket_.Io().Run(d, [&](auto handler) {
    KernelSocket().async_wait(what, asio::append(std::move(handler), size_t{0}));
  });
  co_return r.err;
}

template class SocketConn<asio::ip::tcp>;
template class SocketConn<asio::local::stream_protocol>;

}  // namespace ferrox::common::net::detail
