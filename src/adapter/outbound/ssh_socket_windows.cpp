// Windows has neither socket pairs nor pipes that its socket polling watches: a pair is two TCP
// sockets joined over the loopback address, for the wake signal too.
#include "adapter/outbound/ssh_client.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "common/net/socket_calls.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::adapter::outbound::detail {

const short kPollIn = POLLIN;
const short kPollOut = POLLOUT;

namespace {

SOCKET PairSocket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The accepted end is checked against the connecting one: another local program could connect to
// the listener first.
std::pair<int, int> LoopbackPair() {
  // The listener serves for one connection only and is closed before the pair is returned or given
  // up.
  SOCKET listener = PairSocket();
  if (listener == INVALID_SOCKET) return {-1, -1};
  SOCKET client = INVALID_SOCKET, accepted = INVALID_SOCKET;
  // The port stays 0, so the system picks a free one at bind, and getsockname then writes it into
  // addr for the connect below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) client = PairSocket();
  // The connect can finish before accept is called, because the listening socket's backlog
  // completes it; one thread can therefore do both.
  ok = ok && client != INVALID_SOCKET && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  sockaddr_in mine{}, peer{};
  int mine_len = sizeof mine, peer_len = sizeof peer;
  ok = ok && ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_len) == 0;
  if (ok) accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  ok = ok && accepted != INVALID_SOCKET && SameAddress(mine, peer);
  ::closesocket(listener);
  // PairSocket's no-inherit flag covers sockets created there, so the accepted one is marked
  // separately.
  if (ok) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    return {static_cast<int>(client), static_cast<int>(accepted)};
  }
  if (client != INVALID_SOCKET) ::closesocket(client);
  if (accepted != INVALID_SOCKET) ::closesocket(accepted);
  return {-1, -1};
}

// Going through unsigned int avoids sign extension: an int holding the bits 0x80000000 becomes the
// handle 0x80000000, not 0xFFFFFFFF80000000 in a 64-bit build.
SOCKET Handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

}  // namespace

std::pair<int, int> StreamPair() { return LoopbackPair(); }

// Takes the descriptor over in both outcomes: the asio socket owns it on success, and it is closed
// on failure.
Result<common::net::ConnPtr> WrapFd(int fd) {
  asio::ip::tcp::socket sock(common::runtime::IoExecutor());
  boost::system::error_code ec;
  sock.assign(asio::ip::tcp::v4(), Handle(fd), ec);
  if (ec) {
    ::closesocket(Handle(fd));
    return Error::New(ec.message());
  }
  return common::net::ConnPtr(common::net::TcpConn::Make(std::move(sock)));
}

void MakeNonBlocking(int fd) {
  u_long on = 1;
  ::ioctlsocket(Handle(fd), FIONBIO, &on);
}

void ShutdownSend(int fd) { ::shutdown(Handle(fd), SD_SEND); }

void ShutdownBoth(int fd) { ::shutdown(Handle(fd), SD_BOTH); }

// Both ends are made non-blocking: DrainWake reads until nothing is left and would otherwise hang,
// and a signal must not stall its sender.
bool OpenWake(int fds[2]) {
  auto [a, b] = LoopbackPair();
  if (a < 0) return false;
  MakeNonBlocking(a);
  MakeNonBlocking(b);
  fds[0] = a;
  fds[1] = b;
  return true;
}

// A failed send is ignored, since unread bytes filling the socket already keep the watched end
// readable.
void SignalWake(int fd) {
  const char c = 0;
  common::net::sys::Send(fd, &c, 1);
}

void DrainWake(int fd) {
  char buf[64];
  while (common::net::sys::Recv(fd, buf, sizeof buf) > 0) {
  }
}

void CloseWake(int fd) { common::net::sys::CloseSocket(fd); }

}  // namespace ferrox::adapter::outbound::detail
