#include "common/net/tcp_listener.hpp"

#include <sys/socket.h>

#include "common/net/socket_io.hpp"
#include "common/net/tcp_conn.hpp"

namespace ferrox::common::net {

namespace ip = asio::ip;

Result<std::shared_ptr<TcpListener>> TcpListener::Listen(const Executor& ex, const ip::tcp::endpoint& ep) {
  auto acceptor = TRY(detail::OpenDescriptor<ip::tcp::acceptor>(ex, ep.protocol(), SOCK_STREAM));
  boost::system::error_code ec;
  acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return FromAsio(ec);
  return std::make_shared<TcpListener>(Private{}, ex, std::move(acceptor));
}

TcpListener::TcpListener(Private, const Executor& ex, ip::tcp::acceptor acceptor)
    : ex_(ex), acceptor_(std::move(acceptor)), io_(std::make_shared<detail::DeadlineIo>(ex)) {
  boost::system::error_code ec;
  local_ep_ = acceptor_.local_endpoint(ec);
  if (!ec) local_ = TcpAddr(local_ep_);
}

Task<Result<ConnPtr>> TcpListener::AcceptOn(Executor ex) {
  for (;;) {
    // accept4 straight on the descriptor: Asio's accept cannot set close-on-exec atomically.
    auto accepted = io_->Locked([this](bool closed) -> Result<int> {
      if (closed) return Error::Closed();
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return fd;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
      // The connection died in the queue: go on with the next one.
      if (errno == ECONNABORTED) return -1;
      return Error::FromErrno(errno);
    });
    if (!accepted) co_return accepted.error();
    if (*accepted >= 0) {
      auto socket = detail::AdoptDescriptor<ip::tcp::socket>(ex, local_ep_.protocol(), *accepted);
      if (!socket) co_return socket.error();
      co_return ConnPtr(TcpConn::Make(std::move(*socket)));
    }
    IoResult waited = co_await io_->Run(detail::DeadlineIo::kRead, [this](auto handler) {
      acceptor_.async_wait(ip::tcp::acceptor::wait_read, asio::append(std::move(handler), size_t{0}));
    });
    if (waited.err) co_return waited.err;
  }
}

Error TcpListener::Close() { return detail::CloseOnce(*io_, acceptor_); }

}  // namespace ferrox::common::net
