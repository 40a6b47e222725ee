// TcpConn: a Conn on a kernel TCP socket, with per-direction deadlines (see deadline_io.hpp).
#pragma once

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "common/net/conn.hpp"
#include "common/net/deadline_io.hpp"
#include "common/net/stream_socket.hpp"

namespace ferrox::context {
class Context;
using ContextPtr = std::shared_ptr<Context>;
}  // namespace ferrox::context

namespace ferrox::common::net {

// A close-on-exec, non-blocking TCP socket of `protocol`'s family, not yet connected (for dialers
// that set options before connecting).
Result<asio::ip::tcp::socket> OpenTcpSocket(const Executor& ex, asio::ip::tcp protocol);

class TcpConn final : public Conn, public StreamSocket {
 public:
  // Wraps a connected socket; its descriptor must already be close-on-exec (OpenTcpSocket, the
  // listener's accept).
  static std::shared_ptr<TcpConn> Make(asio::ip::tcp::socket socket);
  // Connects a new socket to `ep`; `ctx` (optional) cancels the attempt ("context canceled" /
  // "context deadline exceeded").
  static Task<Result<std::shared_ptr<TcpConn>>> Dial(const Executor& ex, const asio::ip::tcp::endpoint& ep,
                                                     const context::ContextPtr& ctx = nullptr);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  Error CloseWrite() override;
  Error Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return ex_; }
  int NativeHandle() const override;
  StreamSocket* KernelStream() override { return this; }

  Task<Error> WaitReady(StreamSocket::Dir d) override;

  struct Private {};
  TcpConn(Private, asio::ip::tcp::socket socket);

 protected:
  std::pair<ssize_t, int> CallOnDescriptor(ssize_t (*call)(int fd, void* arg), void* arg) override;

 private:
  Executor ex_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<detail::DeadlineIo> io_;
  int fd_;
  Addr local_;
  Addr remote_;
};

// The Addr of a TCP endpoint (IPv4-mapped IPv6 shown as IPv4, as the kernel reports dual-stack
// peers).
Addr TcpAddr(const asio::ip::tcp::endpoint& ep);

}  // namespace ferrox::common::net
