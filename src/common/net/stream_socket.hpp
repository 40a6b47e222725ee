// StreamSocket: direct access to the kernel stream socket a connection is, for a copy that moves
// bytes inside the kernel (the relay's splice path). A connection offers it through
// Conn::KernelStream(); wrappers never forward it, the relay walks down through the wrappers whose
// reads (or writes) are their upstream's itself. The socket is non-blocking from the start, so a
// copy calls the kernel straight away.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "base/task.hpp"

namespace ferrox::common::net {

class StreamSocket {
 public:
  enum class Dir { kRead, kWrite };

  // Told the outcome of WaitReadyThen. `why` belongs to the wait in flight: a waiter has at most
  // one wait in flight at a time.
  class ReadyWaiter {
   public:
    virtual void Ready(Error err) = 0;
    Error why;

   protected:
    ~ReadyWaiter() = default;
  };

  virtual ~StreamSocket() = default;

  // Waits until the socket is readable (kRead) or writable (kWrite), under that direction's
  // deadline and Close, as a Read or Write of the connection would.
  virtual Task<Error> WaitReady(Dir d) = 0;
  // WaitReady without a coroutine frame, on `ex` (never inside this call; the waiter held until then), after the
  // caller found `d` not ready (EAGAIN), calling again in `d` before its next wait: Ready may be spurious.
  virtual void WaitReadyThen(Dir d, const Executor& ex, std::shared_ptr<ReadyWaiter> waiter) = 0;

  // Whether a recvmsg on the socket reports what is left to read after it (TCP_INQ: a TCP_CM_INQ
  // message that is 0 only when nothing is queued and no FIN has arrived).
  virtual bool ReportsQueued() const { return false; }

  // Runs `call(fd)`, one non-blocking system call on the socket returning -1 with errno on failure,
  // unless the connection is closed. Close waits until it has returned, so the descriptor is never
  // closed or reused under it. Returns the call's result and its errno (EBADF once closed).
  template <typename Call>
  std::pair<ssize_t, int> CallOnSocket(Call call) {
    return CallOnDescriptor([](int fd, void* arg) { return (*static_cast<Call*>(arg))(fd); }, &call);
  }

 protected:
  // CallOnSocket without a template: `call(fd, arg)` under the socket's close lock.
  virtual std::pair<ssize_t, int> CallOnDescriptor(ssize_t (*call)(int fd, void* arg), void* arg) = 0;
};

// The error of a failed call on the socket: EBADF is the socket closed under the caller.
inline Error SocketError(int err) { return err == EBADF ? Error::Closed() : Error::FromErrno(err); }

}  // namespace ferrox::common::net
