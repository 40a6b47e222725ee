#include "common/net/socket_calls.hpp"

#include <netioapi.h>

#include <algorithm>

namespace ferrox::common::net::sys {

// Winsock's numbers for the keep-alive options (ws2ipdef.h of newer SDKs).
const int kTcpKeepIdle = 3;
const int kTcpKeepInterval = 17;
const int kTcpKeepCount = 16;

namespace {

// The Winsock error as the POSIX value the callers test.
int PosixError(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK:
    case WSA_IO_PENDING:
      return EAGAIN;
    case WSAEINTR:
      return EINTR;
    case WSAENOTSOCK:
    case WSAEBADF:
    case WSA_INVALID_HANDLE:
      return EBADF;
    case WSAEINVAL:
      return EINVAL;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAECONNRESET:
    case WSAENETRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAESHUTDOWN:
    case WSAENOTCONN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return ENETUNREACH;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAENOPROTOOPT:
      return ENOPROTOOPT;
    case WSAEACCES:
      return EACCES;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEMFILE:
      return EMFILE;
    default:
      return EIO;
  }
}

// -1 with errno set from the last Winsock error: every failing call returns through here.
int Failed() {
  errno = PosixError(::WSAGetLastError());
  return -1;
}

SOCKET Handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// Socket handles are small numbers (multiples of four below 2^24): an int holds any of them.
int Number(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

int NonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : Failed();
}

// A UDP socket otherwise ends a read with a reset when an earlier send met an ICMP unreachable
// (or an expired TTL): the socket stays usable, the read reports nothing of the sort.
constexpr DWORD kUdpNetReset = 0x9800000F;

void NoUdpResets(SOCKET s) {
  for (DWORD code : {static_cast<DWORD>(SIO_UDP_CONNRESET), kUdpNetReset}) {
    BOOL off = FALSE;
    DWORD out = 0;
    ::WSAIoctl(s, code, &off, sizeof off, nullptr, 0, &out, nullptr, nullptr);
  }
}

}  // namespace

int OpenSocket(int family, int type, int protocol) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Failed();
  if (NonBlocking(s) != 0) {
    const int err = errno;
    ::closesocket(s);
    errno = err;
    return -1;
  }
  if (type == SOCK_DGRAM) NoUdpResets(s);
  return Number(s);
}

int AcceptSocket(int fd, sockaddr* peer, socklen_t* len) {
  SOCKET s = ::accept(Handle(fd), peer, len);
  if (s == INVALID_SOCKET) return Failed();
  // Accepted sockets take the listening socket's attributes but not its handle's: kept from children.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (NonBlocking(s) != 0) {
    const int err = errno;
    ::closesocket(s);
    errno = err;
    return -1;
  }
  return Number(s);
}

int CloseSocket(int fd) { return ::closesocket(Handle(fd)) == 0 ? 0 : Failed(); }

// Only one listener watches a socket here (no exclusive wake-ups): none asks for a second handle.
int DuplicateSocket(int) {
  errno = ENOSYS;
  return -1;
}

// No multipath TCP on Windows: a protocol number no socket takes.
const int kMultipathTcp = -1;

void KeepFromChildren(int fd) { ::SetHandleInformation(reinterpret_cast<HANDLE>(Handle(fd)), HANDLE_FLAG_INHERIT, 0); }

ssize_t Recv(int fd, void* buf, size_t n) {
  const int r = ::recv(Handle(fd), static_cast<char*>(buf), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
  return r == SOCKET_ERROR ? Failed() : r;
}

ssize_t Send(int fd, const void* buf, size_t n) {
  const int r = ::send(Handle(fd), static_cast<const char*>(buf), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
  return r == SOCKET_ERROR ? Failed() : r;
}

ssize_t SendTo(int fd, const void* buf, size_t n, const sockaddr* to, socklen_t len) {
  const int r = ::sendto(Handle(fd), static_cast<const char*>(buf), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0,
                         to, len);
  return r == SOCKET_ERROR ? Failed() : r;
}

ssize_t SendPieces(int fd, std::span<const std::span<const std::byte>> pieces) {
  WSABUF bufs[kMaxSendPieces];
  DWORD count = 0;
  for (auto p : pieces.first(std::min(pieces.size(), kMaxSendPieces))) {
    bufs[count++] = {static_cast<ULONG>(p.size()), reinterpret_cast<char*>(const_cast<std::byte*>(p.data()))};
  }
  DWORD sent = 0;
  if (::WSASend(Handle(fd), bufs, count, &sent, 0, nullptr, nullptr) != 0) return Failed();
  return static_cast<ssize_t>(sent);
}

// Winsock has no batch of datagrams: one call per datagram, until one would block or fails.
int RecvBatch(int fd, std::span<Datagram> batch) {
  int count = 0;
  for (Datagram& d : batch.first(std::min(batch.size(), kMaxBatch))) {
    int peer_len = sizeof(sockaddr_storage);
    const int r = ::recvfrom(Handle(fd), static_cast<char*>(d.data), static_cast<int>(std::min<size_t>(d.room, INT_MAX)),
                             0, reinterpret_cast<sockaddr*>(d.peer), &peer_len);
    // A datagram longer than its room arrives cut to it, as it does on Linux.
    if (r == SOCKET_ERROR && ::WSAGetLastError() != WSAEMSGSIZE) return count > 0 ? count : Failed();
    d.len = r == SOCKET_ERROR ? d.room : static_cast<size_t>(r);
    d.peer_len = peer_len;
    ++count;
  }
  return count;
}

int SendBatch(int fd, std::span<const Datagram> batch) {
  int count = 0;
  for (const Datagram& d : batch.first(std::min(batch.size(), kMaxBatch))) {
    if (SendTo(fd, d.data, d.len, reinterpret_cast<const sockaddr*>(d.peer), d.peer_len) < 0) {
      return count > 0 ? count : -1;
    }
    ++count;
  }
  return count;
}

// Windows reads report no queue.
ssize_t RecvReportingQueue(int fd, void* buf, size_t n, int* queued) {
  *queued = -1;
  return Recv(fd, buf, n);
}

bool EnableQueueReports(int) { return false; }

// Windows binds over lingering connections as it is; its SO_REUSEADDR would let a second listener
// take the same port.
int AllowRebind(int) { return 0; }

// No port sharing among listening sockets: an address has one, watched by one thread.
int SharePort(int) {
  errno = ENOPROTOOPT;
  return -1;
}

// TCP_FASTOPEN of Windows 10 is a switch, with the system's own queue.
int ListenFastOpen(int fd, int) {
  constexpr int kTcpFastOpen = 15;
  const DWORD on = 1;
  return SetOption(fd, IPPROTO_TCP, kTcpFastOpen, &on, sizeof on);
}

int Protocol(int fd) {
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  if (::getsockopt(Handle(fd), SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0) return -1;
  return info.iProtocol;
}

// Windows carries data in the SYN only when it is handed to the connect itself (ConnectEx), which
// Asio's connect does not do: the connect goes plain and the data follows it.
int FastOpenConnect(int) { return 0; }

int SetOption(int fd, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(Handle(fd), level, name, static_cast<const char*>(value), len) == 0 ? 0 : Failed();
}

int GetOption(int fd, int level, int name, void* value, socklen_t* len) {
  return ::getsockopt(Handle(fd), level, name, static_cast<char*>(value), len) == 0 ? 0 : Failed();
}

// No socket-to-pipe transfer on Windows: the relay copies through user space.
bool OpenPipe(int[2], int, size_t*) {
  errno = ENOSYS;
  return false;
}

void ClosePipe(const int[2]) {}

ssize_t SpliceIn(int, int, size_t) {
  errno = ENOSYS;
  return -1;
}

ssize_t SpliceOut(int, int, size_t) {
  errno = ENOSYS;
  return -1;
}

std::string InterfaceName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
}

unsigned InterfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

}  // namespace ferrox::common::net::sys
