// UnixConn and UnixListener: a Conn and a Listener on Unix-domain stream sockets, for the local
// servers that listen on a socket file (the controller's socket, the "named pipe" listeners). They
// run on the same deadline and close machinery as the TCP ones (deadline_io.hpp, socket_io.hpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/conn.hpp"
#include "common/net/deadline_io.hpp"
#include "common/net/listener.hpp"

namespace ferrox::common::net {

class UnixConn final : public Conn {
 public:
  using Socket = asio::local::stream_protocol::socket;

  // Wraps a connected socket whose descriptor is already close-on-exec.
  static std::shared_ptr<UnixConn> Make(Socket socket);
  // Connects a new close-on-exec socket to the socket file at `path`.
  static Task<Result<std::shared_ptr<UnixConn>>> Dial(const Executor& ex, std::string_view path);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  Error CloseWrite() override;
  Error Close() override;
  // Addr("unix", path): the bound path, empty for an unnamed (client) end.
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return ex_; }
  int NativeHandle() const override;

  struct Private {};
  UnixConn(Private, Socket socket);

 private:
  Executor ex_;
  Socket socket_;
  std::shared_ptr<detail::DeadlineIo> io_;
  int fd_;
  Addr local_;
  Addr remote_;
};

class UnixListener final : public Listener {
 public:
  // Binds a stream socket at `path` and listens. The socket file gets `mode` before the socket
  // accepts anything, so no client slips in under looser bits. A socket file already at the path
  // that nobody listens on (left by a process that died) is replaced; a live socket or any other
  // file there is left alone and the bind's "address already in use" error returned.
  static Result<std::shared_ptr<UnixListener>> Listen(const Executor& ex, std::string_view path,
                                                      mode_t mode = 0600);

  Task<Result<ConnPtr>> Accept() override { return AcceptOn(ex_); }
  // Accept, with the connection placed on `ex`.
  Task<Result<ConnPtr>> AcceptOn(Executor ex);
  // Closes the socket, ends a pending Accept and removes the socket file it created (unless
  // something else has replaced it since); idempotent.
  Error Close() override;
  Addr LocalAddr() const override { return local_; }

  struct Private {};
  UnixListener(Private, const Executor& ex, asio::local::stream_protocol::acceptor acceptor, std::string path);

 private:
  Executor ex_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::shared_ptr<detail::DeadlineIo> io_;
  std::string path_;
  dev_t dev_ = 0;  // the socket file this listener created, to recognise it at Close
  ino_t ino_ = 0;
  Addr local_;
};

}  // namespace ferrox::common::net
