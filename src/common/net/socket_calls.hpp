// The system calls the socket layer makes on a socket, under one set of names for every system:
// the code above them is the same on each. Each call fails as a POSIX call does, -1 with errno set
// to the POSIX value (EAGAIN where the call would block, EBADF for a socket closed beneath it),
// also where the system reports its errors otherwise. A socket is named by an int on every system.
// The forms live in socket_calls.cpp and socket_calls_windows.cpp (cmake/windows-sources.cmake).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace ferrox::common::net::sys {

// The keep-alive options of a TCP socket (level IPPROTO_TCP): idle time, probe interval (seconds),
// probe count.
extern const int kTcpKeepIdle;
extern const int kTcpKeepInterval;
extern const int kTcpKeepCount;

// A new socket: close-on-exec (never inherited by a child process) and non-blocking. A UDP socket
// reports no connection or network resets of earlier sends on its reads.
int OpenSocket(int family, int type, int protocol);
// The next queued connection of listening socket `fd`, close-on-exec and non-blocking; `peer` and
// `len` as accept's (both may be null).
int AcceptSocket(int fd, sockaddr* peer, socklen_t* len);
int CloseSocket(int fd);
// A second descriptor of socket `fd`, close-on-exec.
int DuplicateSocket(int fd);
// The protocol number of multipath TCP; an open with it fails where the system has none.
extern const int kMultipathTcp;
// Keeps an existing socket (one Asio opened) from the processes the engine starts.
void KeepFromChildren(int fd);

// Non-blocking transfers; a send never raises a signal when the peer has gone.
ssize_t Recv(int fd, void* buf, size_t n);
ssize_t Send(int fd, const void* buf, size_t n);
ssize_t SendTo(int fd, const void* buf, size_t n, const sockaddr* to, socklen_t len);
// One send of `pieces` in order (at most kMaxSendPieces).
inline constexpr size_t kMaxSendPieces = 64;
ssize_t SendPieces(int fd, std::span<const std::span<const std::byte>> pieces);
// One datagram of a batch: its buffer of `room` bytes, its length and its peer's address.
struct Datagram {
  void* data = nullptr;
  size_t room = 0;
  size_t len = 0;
  sockaddr_storage* peer = nullptr;
  socklen_t peer_len = 0;
};
// Datagrams by the batch, without blocking, at most kMaxBatch a call. A receive takes what waits on
// `fd` into the batch in order, setting each one's `len` (a datagram longer than its room comes cut
// to it) and `peer_len`; a send sends each one's first `len` bytes to its peer, in order. The
// count done, or -1 with errno set when not even the first was (EAGAIN: none waits, or no room).
inline constexpr size_t kMaxBatch = 64;
int RecvBatch(int fd, std::span<Datagram> batch);
int SendBatch(int fd, std::span<const Datagram> batch);
// Recv that also tells how many bytes are left queued after it (`*queued`), on a socket whose
// reads report it (EnableQueueReports); -1 where the read did not say.
ssize_t RecvReportingQueue(int fd, void* buf, size_t n, int* queued);
// Has TCP socket `fd` (or the ones a listening `fd` accepts) report the queue on each read.
bool EnableQueueReports(int fd);

// Lets listening TCP socket `fd` bind its port while connections of an earlier listener on it
// linger (TIME_WAIT), and never while another listener holds it.
int AllowRebind(int fd);
// Lets listening sockets of other threads bind the port `fd` is bound to, the system spreading
// the connections among them; fails where the system has no such sharing.
int SharePort(int fd);
// Has listening TCP socket `fd` take data in the SYN, `queue` such connections pending at most.
int ListenFastOpen(int fd, int queue);
// The socket's protocol (IPPROTO_TCP for plain TCP, not multipath); -1 when unknown.
int Protocol(int fd);
// Has TCP socket `fd`'s connect wait for its first send and carry that data in the SYN.
int FastOpenConnect(int fd);
int SetOption(int fd, int level, int name, const void* value, socklen_t len);
int GetOption(int fd, int level, int name, void* value, socklen_t* len);

// Whether an errno of the calls above means "try again once the socket is ready".
inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A kernel pipe between two sockets, for transfers that never enter user space: false (errno set)
// where there is none. `fds` are close-on-exec and non-blocking; `capacity` is what it holds.
bool OpenPipe(int fds[2], int want, size_t* capacity);
void ClosePipe(const int fds[2]);
// Moves up to `n` bytes from socket `fd` into pipe `pipe_w`, or from pipe `pipe_r` into socket `fd`.
ssize_t SpliceIn(int fd, int pipe_w, size_t n);
ssize_t SpliceOut(int pipe_r, int fd, size_t n);

// The name of network interface `index`, empty when there is none; the index of the interface
// named `name`, 0 when there is none.
std::string InterfaceName(unsigned index);
unsigned InterfaceIndex(const std::string& name);

}  // namespace ferrox::common::net::sys
