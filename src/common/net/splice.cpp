#include "common/net/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace ferrox::common::net {
namespace {

std::atomic<bool> g_direct_transfer{true};

// 1 MiB is the largest pipe an unprivileged process may ask for by default; fewer, larger moves
// cost fewer system calls. The default 64 KiB pipe still works when the system refuses.
constexpr int kPipeSize = 1 << 20;

Error SocketError(int err) { return err == EBADF ? Error::Closed() : Error::FromErrno(err); }

// Asio leaves a socket blocking until its first asynchronous operation; splice must never block.
Error MakeNonBlocking(StreamSocket& conn) {
  auto [r, err] = conn.CallOnSocket([](int fd) -> ssize_t {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return flags < 0 ? -1 : 0;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  });
  return r < 0 ? SocketError(err) : Error{};
}

}  // namespace

void SetDirectTransfer(bool on) { g_direct_transfer.store(on, std::memory_order_relaxed); }
bool DirectTransfer() { return g_direct_transfer.load(std::memory_order_relaxed); }

std::unique_ptr<SplicePipe> SplicePipe::Open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  return std::unique_ptr<SplicePipe>(new SplicePipe(fds[0], fds[1], static_cast<size_t>(size)));
}

SplicePipe::~SplicePipe() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

Task<IoResult> SpliceCopy(StreamSocket& dst, StreamSocket& src, SplicePipe& pipe, MovedObserver* observer) {
  if (Error e = MakeNonBlocking(src)) co_return IoResult{0, e};
  if (Error e = MakeNonBlocking(dst)) co_return IoResult{0, e};
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  size_t total = 0;
  for (;;) {
    // The pipe is empty here: an EAGAIN can only mean the socket has nothing to read.
    auto [in, read_err] = src.CallOnSocket(
        [&](int fd) { return ::splice(fd, nullptr, pipe.write_fd(), nullptr, pipe.capacity(), kFlags); });
    if (in == 0) co_return IoResult{total, {}};
    if (in < 0) {
      if (read_err == EINTR) continue;
      if (read_err != EAGAIN) co_return IoResult{total, SocketError(read_err)};
      if (Error e = co_await src.WaitReady(StreamSocket::Dir::kRead)) co_return IoResult{total, e};
      continue;
    }
    // Everything read must reach the destination before the next read.
    size_t pending = static_cast<size_t>(in);
    while (pending > 0) {
      auto [out, write_err] = dst.CallOnSocket(
          [&](int fd) { return ::splice(pipe.read_fd(), nullptr, fd, nullptr, pending, kFlags); });
      if (out > 0) {
        pending -= static_cast<size_t>(out);
        total += static_cast<size_t>(out);
        if (observer != nullptr) observer->Moved(static_cast<size_t>(out));
        continue;
      }
      if (out < 0 && write_err == EINTR) continue;
      if (out < 0 && write_err == EAGAIN) {
        if (Error e = co_await dst.WaitReady(StreamSocket::Dir::kWrite)) co_return IoResult{total, e};
        continue;
      }
      co_return IoResult{total, SocketError(out < 0 ? write_err : EPIPE)};
    }
  }
}

}  // namespace ferrox::common::net
