// UnixConn and UnixListener: a Conn and a Listener on Unix-domain stream sockets, for the local
// servers that listen on a socket file (the controller's socket, the "named pipe" listeners). They
// share their socket code with the TCP ones (socket_conn.hpp, socket_listener.hpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/conn.hpp"
#include "common/net/socket_conn.hpp"
#include "common/net/socket_listener.hpp"

namespace ferrox::common::net {

extern template class detail::SocketConn<asio::local::stream_protocol>;

class UnixConn final : public detail::SocketConn<asio::local::stream_protocol> {
 public:
  // Wraps a connected socket whose descriptor is already close-on-exec.
  static std::shared_ptr<UnixConn> Make(Socket socket);
  // Connects a new close-on-exec socket to the socket file at `path`.
  static Task<Result<std::shared_ptr<UnixConn>>> Dial(const Executor& ex, std::string_view path);

  // LocalAddr is Addr("unix", path): the bound path, empty for an unnamed (client) end.

  struct Private {};
  UnixConn(Private, Socket socket);
};

extern template class detail::SocketListener<asio::local::stream_protocol, UnixConn>;

class UnixListener final : public detail::SocketListener<asio::local::stream_protocol, UnixConn> {
 public:
  // Binds a stream socket at `path` and listens. The socket file gets `mode` before the socket
  // accepts anything, so no client slips in under looser bits. A socket file already at the path
  // that nobody listens on (left by a process that died) is replaced; a live socket or any other
  // file there is left alone and the bind's "address already in use" error returned.
  static Result<std::shared_ptr<UnixListener>> Listen(const Executor& ex, std::string_view path,
                                                      mode_t mode = 0600);

  // Closes the socket, ends a pending Accept and removes the socket file it created (unless
  // something else has replaced it since); "use of closed network connection" after the first time.
  Error Close() override;

  struct Private {};
  UnixListener(Private, const Executor& ex, Acceptor acceptor, std::string path);

 private:
  std::string path_;
  dev_t dev_ = 0;  // the socket file this listener created, to recognise it at Close
  ino_t ino_ = 0;
};

}  // namespace ferrox::common::net
