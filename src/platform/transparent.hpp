// What the redirect and transparent listeners need from the kernel: the destination a redirected
// TCP connection was first addressed to (SO_ORIGINAL_DST after an iptables REDIRECT), sockets that
// accept traffic for addresses that are not local (IP_TRANSPARENT, for TPROXY rules), the original
// destination of each datagram such a socket receives (IP_RECVORIGDSTADDR), and replies sent from
// that original destination. All calls are non-blocking system calls on descriptors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::platform {

// The destination a REDIRECT rule rewrote for the accepted connection `fd`.
Result<common::net::AddrPort> OriginalDst(int fd);

// IP_TRANSPARENT (and IPV6_TRANSPARENT on an IPv6 socket): bind to and receive for any address.
// Needs CAP_NET_ADMIN.
Error SetTransparent(int fd, bool v6);
// IP_RECVORIGDSTADDR (and the IPv6 form): each datagram carries its original destination.
Error SetRecvOrigDstAddr(int fd, bool v6);

struct OrigDstDatagram {
  size_t n = 0;
  common::net::AddrPort from;
  common::net::AddrPort orig_dst;  // invalid when the kernel did not report one
};
// One datagram from a socket with SetRecvOrigDstAddr, without waiting; nullopt when none is queued.
Result<std::optional<OrigDstDatagram>> RecvWithOrigDst(int fd, std::span<std::byte> buf);

// Sends `data` to `to` from the address `from`, which need not be local: a transparent socket bound
// there for this one datagram.
Result<size_t> SendFrom(const common::net::AddrPort& from, const common::net::AddrPort& to,
                        std::span<const std::byte> data);

}  // namespace ferrox::platform
