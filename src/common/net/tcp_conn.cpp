#include "common/net/tcp_conn.hpp"

#include <sys/socket.h>

#include <boost/asio/deferred.hpp>

#include "common/net/socket_io.hpp"
#include "context/asio_bind.hpp"
#include "context/context.hpp"

namespace ferrox::common::net {

namespace ip = asio::ip;

Addr TcpAddr(const ip::tcp::endpoint& ep) {
  return Addr::Tcp(AddrPort{IPAddr::FromAsio(ep.address()).Unmap(), ep.port()});
}

Result<ip::tcp::socket> OpenTcpSocket(const Executor& ex, ip::tcp protocol) {
  return detail::OpenDescriptor<ip::tcp::socket>(ex, protocol, SOCK_STREAM);
}

std::shared_ptr<TcpConn> TcpConn::Make(ip::tcp::socket socket) {
  return std::make_shared<TcpConn>(Private{}, std::move(socket));
}

TcpConn::TcpConn(Private, ip::tcp::socket socket)
    : ex_(socket.get_executor()), socket_(std::move(socket)), io_(std::make_shared<detail::DeadlineIo>(ex_)),
      fd_(socket_.native_handle()) {
  boost::system::error_code ec;
  // Proxied protocols write small records (handshakes, requests) and then wait for an answer;
  // with Nagle's algorithm each would wait for the acknowledgement of the one before.
  socket_.set_option(ip::tcp::no_delay(true), ec);
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = TcpAddr(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = TcpAddr(remote);
}

Task<Result<std::shared_ptr<TcpConn>>> TcpConn::Dial(const Executor& ex, const ip::tcp::endpoint& ep,
                                                     const context::ContextPtr& ctx) {
  CO_TRY(auto socket, OpenTcpSocket(ex, ep.protocol()));
  boost::system::error_code ec;
  if (ctx) {
    std::tie(ec) = co_await context::Bind(ctx, socket.async_connect(ep, asio::deferred));
    if (ec == asio::error::operation_aborted && ctx->IsDone()) co_return ctx->Err();
  } else {
    std::tie(ec) = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return FromAsio(ec);
  co_return Make(std::move(socket));
}

Task<IoResult> TcpConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  auto self = shared_from_this();  // the socket must outlive the operation
  co_return co_await io_->Run(detail::DeadlineIo::kRead, [&](auto handler) {
    socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
}

Task<IoResult> TcpConn::Write(std::span<const std::byte> data) {
  return detail::WriteAll(shared_from_this(), *io_, socket_, data);
}

std::pair<ssize_t, int> TcpConn::CallOnDescriptor(ssize_t (*call)(int fd, void* arg), void* arg) {
  return io_->Locked([&](bool closed) -> std::pair<ssize_t, int> {
    if (closed) return {-1, EBADF};
    ssize_t r = call(fd_, arg);
    return {r, r < 0 ? errno : 0};
  });
}

Task<Error> TcpConn::WaitReady(StreamSocket::Dir dir) {
  auto self = shared_from_this();
  const auto d = dir == StreamSocket::Dir::kRead ? detail::DeadlineIo::kRead : detail::DeadlineIo::kWrite;
  auto what = d == detail::DeadlineIo::kRead ? ip::tcp::socket::wait_read : ip::tcp::socket::wait_write;
  IoResult r = co_await io_->Run(d, [&](auto handler) {
    socket_.async_wait(what, asio::append(std::move(handler), size_t{0}));
  });
  co_return r.err;
}

Error TcpConn::CloseWrite() { return detail::ShutdownSend(*io_, socket_); }

Error TcpConn::Close() { return detail::CloseOnce(*io_, socket_); }

Error TcpConn::SetReadDeadline(Deadline d) { return detail::SetDirectionDeadline(*io_, detail::DeadlineIo::kRead, d); }

Error TcpConn::SetWriteDeadline(Deadline d) {
  return detail::SetDirectionDeadline(*io_, detail::DeadlineIo::kWrite, d);
}

int TcpConn::NativeHandle() const { return detail::OpenDescriptorOf(*io_, fd_); }

}  // namespace ferrox::common::net
