// DeadlineSocket: a kernel socket (or acceptor) together with the deadline and close machinery it
// runs under (socket_deadline.hpp). The socket connections and listeners hold one; this header only
// forward-declares the machinery, so the public connection headers stay free of it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"

namespace ferrox::common::net::detail {

class DeadlineIo;

template <typename Socket>
class DeadlineSocket {
 public:
  // The timers of the deadlines run on the socket's executor.
  explicit DeadlineSocket(Socket socket);

  Socket& Get() { return socket_; }
  const Socket& Get() const { return socket_; }
  DeadlineIo& Io() const { return *io_; }

  // Closes the socket the first time, ending every pending operation; "use of closed network
  // connection" after that. Any thread.
  Error Close();
  Error SetReadDeadline(Deadline d);
  Error SetWriteDeadline(Deadline d);
  // The descriptor while the socket is open, else -1.
  int NativeHandle() const;
  // `call(fd_, arg)` unless the socket is closed, with Close held off until it returns; the
  // result and its errno (EBADF once closed).
  std::pair<ssize_t, int> CallOnDescriptor(ssize_t (*call)(int fd, void* arg), void* arg);

 private:
  Socket socket_;
  // Shared: its timers and the completions of pending operations hold it past the socket's owner.
  std::shared_ptr<DeadlineIo> io_;
  int fd_;
};

}  // namespace ferrox::common::net::detail
