/*
 * Learns where redirected traffic was first headed and answers from that address. Kernel address
 * records come in through FromSockaddr and go out through ToSockaddr, which both unmap, so callers
 * need not treat the mapped IPv6 form apart. For datagrams the listening socket is prepared with
 * SetTransparent and SetRecvOrigDstAddr, RecvWithOrigDst then yields sender and destination, and
 * SendFrom can reply with that destination as its source. No state is kept between calls.
 */
#include "platform/transparent.hpp"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ferrox::platform {

using common::net::AddrPort;
using common::net::IPAddr;

namespace {

AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return {IPAddr::V4(b), ntohs(sin->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return {IPAddr::V6(b).Unmap(), ntohs(sin6->sin6_port)};
  }
  return {};
}

// The flag picks the layout, not the address, since both ends used with one socket must have that
// socket's family. With v6 false the address must be IPv4.
socklen_t ToSockaddr(const AddrPort& ap, bool v6, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof(ss));
  const IPAddr ip = ap.addr.Unmap();
  if (!v6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port);
    auto b = ip.As4Bytes();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.port);
  std::memcpy(&sin6->sin6_addr, ip.As16Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

Error SetInt(int fd, int level, int name) {
  int one = 1;
  if (::setsockopt(fd, level, name, &one, sizeof(one)) != 0) return Error::FromErrno(errno);
  return {};
}

}  // namespace

Result<AddrPort> OriginalDst(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) == 0) return FromSockaddr(ss);
  // The first call may have changed len, so it is set again before the IPv6 form is tried. If both
  // fail, the caller gets the errno of the second.
  len = sizeof(ss);
  if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len) == 0) return FromSockaddr(ss);
  return Error::FromErrno(errno);
}

Error SetTransparent(int fd, bool v6) {
  // The IPv4 option is set on IPv6 sockets too, because a dual-stack socket also carries IPv4
  // traffic.
  if (Error e = SetInt(fd, SOL_IP, IP_TRANSPARENT)) return e;
  if (v6) return SetInt(fd, SOL_IPV6, IPV6_TRANSPARENT);
  return {};
}

Error SetRecvOrigDstAddr(int fd, bool v6) {
  if (Error e = SetInt(fd, SOL_IP, IP_RECVORIGDSTADDR)) return e;
  if (v6) return SetInt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR);
  return {};
}

Result<std::optional<OrigDstDatagram>> RecvWithOrigDst(int fd, std::span<std::byte> buf) {
  sockaddr_storage from{};
  alignas(cmsghdr) char control[256];
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<OrigDstDatagram>();
    return Error::FromErrno(errno);
  }
  OrigDstDatagram d;
  // An empty datagram gives a value with n 0, which differs from the nullopt for an empty queue.
  d.n = static_cast<size_t>(n);
  d.from = FromSockaddr(from);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR;
    const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR;
    if (!v4 && !v6) continue;
    sockaddr_storage ss{};
    // CMSG_LEN(0) is the control header alone, so the difference is the payload: with a 16-byte
    // header, a cmsg_len of 32 leaves the 16 bytes of a sockaddr_in.
    std::memcpy(&ss, CMSG_DATA(c), std::min<size_t>(c->cmsg_len - CMSG_LEN(0), sizeof(ss)));
    d.orig_dst = FromSockaddr(ss);
  }
  return std::optional<OrigDstDatagram>(d);
}

Result<size_t> SendFrom(const AddrPort& from, const AddrPort& to, std::span<const std::byte> data) {
  // One IPv6 end is enough to need an IPv6 socket; IPv4 is used only when both ends are IPv4.
  const bool v6 = !from.addr.Unmap().Is4() || !to.addr.Unmap().Is4();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // This must precede bind, which would otherwise refuse an address that is not local.
  if (Error e = SetTransparent(fd, v6)) return e;
  if (Error e = SetInt(fd, SOL_SOCKET, SO_REUSEADDR)) return e;
  sockaddr_storage local{};
  socklen_t local_len = ToSockaddr(from, v6, local);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) return Error::FromErrno(errno);
  sockaddr_storage dst{};
  socklen_t dst_len = ToSockaddr(to, v6, dst);
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dst), dst_len);
  if (n < 0) return Error::FromErrno(errno);
  return static_cast<size_t>(n);
}

}  // namespace ferrox::platform
