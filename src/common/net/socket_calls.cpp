/*
 * Wraps the Linux socket, pipe and splice calls as plain functions on descriptors. The reads and
 * writes ask not to block and hand back the kernel's own result with errno left in place, so short
 * counts and EAGAIN are the caller's to handle. RecvReportingQueue learns the queue length only on
 * a socket that EnableQueueReports was called on, and SpliceIn and SpliceOut move bytes through a
 * pipe such as OpenPipe makes.
 */
#include "common/net/socket_calls.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace ferrox::common::net::sys {

const int kTcpKeepIdle = TCP_KEEPIDLE;
const int kTcpKeepInterval = TCP_KEEPINTVL;
const int kTcpKeepCount = TCP_KEEPCNT;

// Setting both flags at creation leaves no moment in which a child started by another thread could
// inherit the descriptor.
int OpenSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

int AcceptSocket(int fd, sockaddr* peer, socklen_t* len) {
  return ::accept4(fd, peer, len, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int CloseSocket(int fd) { return ::close(fd); }

// The duplicate shares the socket and its status flags with `fd`, but needs a close of its own.
int DuplicateSocket(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

const int kMultipathTcp = IPPROTO_MPTCP;

void KeepFromChildren(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

ssize_t Recv(int fd, void* buf, size_t n) { return ::recv(fd, buf, n, MSG_DONTWAIT); }

// MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that would end
// the process.
ssize_t Send(int fd, const void* buf, size_t n) { return ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL); }

ssize_t SendTo(int fd, const void* buf, size_t n, const sockaddr* to, socklen_t len) {
  return ::sendto(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL, to, len);
}

ssize_t SendPieces(int fd, std::span<const std::span<const std::byte>> pieces) {
  iovec iov[kMaxSendPieces];
  size_t count = 0;
  // Pieces past kMaxSendPieces are left out, so the result can fall short of the total even when
  // the kernel takes everything offered.
  for (auto p : pieces.first(std::min(pieces.size(), kMaxSendPieces))) {
    iov[count++] = {const_cast<std::byte*>(p.data()), p.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

namespace {

// The records of recvmmsg/sendmmsg for `batch`, pointing into it.
struct BatchRecords {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iov;
  unsigned count;

  explicit BatchRecords(std::span<const Datagram> batch, bool receive)
      : count(static_cast<unsigned>(std::min(batch.size(), kMaxBatch))) {
    for (unsigned i = 0; i < count; ++i) {
      const Datagram& d = batch[i];
      iov[i] = {d.data, receive ? d.room : d.len};
      msgs[i] = {};
      // Points into this same object, so a copied or moved BatchRecords would still refer to the
      // old one's `iov`.
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = d.peer;
      // When receiving, this is the room at `peer`, which must hold a whole sockaddr_storage; the
      // kernel replaces it with the address's real length.
      msgs[i].msg_hdr.msg_namelen = receive ? sizeof(sockaddr_storage) : d.peer_len;
    }
  }
};

}  // namespace

int RecvBatch(int fd, std::span<Datagram> batch) {
  BatchRecords r(batch, true);
  const int n = ::recvmmsg(fd, r.msgs.data(), r.count, MSG_DONTWAIT, nullptr);
  // On failure `n` is -1, so the loop is skipped and the batch stays as it was.
  for (int i = 0; i < n; ++i) {
    batch[i].len = r.msgs[i].msg_len;
    batch[i].peer_len = r.msgs[i].msg_hdr.msg_namelen;
  }
  return n;
}

int SendBatch(int fd, std::span<const Datagram> batch) {
  BatchRecords r(batch, false);
  // May send fewer datagrams than given; the count returned tells where to resume.
  return ::sendmmsg(fd, r.msgs.data(), r.count, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t RecvReportingQueue(int fd, void* buf, size_t n, int* queued) {
  iovec iov{buf, n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  *queued = -1;
  const ssize_t r = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (r <= 0) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // Without such a message `queued` keeps its -1, which sets "unknown" apart from an empty
    // queue.
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(queued, CMSG_DATA(c), sizeof *queued);
    }
  }
  return r;
}

bool EnableQueueReports(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0;
}

int AllowRebind(int fd) {
  const int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int SharePort(int fd) {
  const int one = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

int ListenFastOpen(int fd, int queue) { return ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &queue, sizeof queue); }

int Protocol(int fd) {
  int protocol = 0;
  socklen_t len = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 ? protocol : -1;
}

int FastOpenConnect(int fd) {
  const int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &one, sizeof one);
}

int SetOption(int fd, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(fd, level, name, value, len);
}

int GetOption(int fd, int level, int name, void* value, socklen_t* len) {
  return ::getsockopt(fd, level, name, value, len);
}

bool OpenPipe(int fds[2], int want, size_t* capacity) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // The kernel rounds the size up: with 4 KiB pages, a `want` of 100000 gives 131072. If it
  // refuses, the pipe keeps its current size, which is read back instead.
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, want);
  if (size < 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) {
    // Closing the pipe could overwrite the errno that explains the failure.
    const int err = errno;
    ClosePipe(fds);
    errno = err;
    return false;
  }
  *capacity = static_cast<size_t>(size);
  return true;
}

void ClosePipe(const int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

ssize_t SpliceIn(int fd, int pipe_w, size_t n) {
  // SPLICE_F_NONBLOCK covers the pipe side; the socket itself must be non-blocking too, or the
  // call may still wait.
  return ::splice(fd, nullptr, pipe_w, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

ssize_t SpliceOut(int pipe_r, int fd, size_t n) {
  return ::splice(pipe_r, nullptr, fd, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

std::string InterfaceName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  // An index with no interface gives an empty string.
  return if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
}

unsigned InterfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

}  // namespace ferrox::common::net::sys
