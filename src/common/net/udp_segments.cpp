// The kernel's UDP segmentation: several datagrams in one call each way, where it offers it.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

#include "common/net/udp_conn.hpp"

namespace ferrox::common::net {

namespace ip = asio::ip;

namespace {

bool UdpWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// A failed call on the descriptor: EBADF is the socket closed under us.
Error UdpCallError(int err) { return err == EBADF ? Error::Closed() : Error::FromErrno(err); }

// One datagram's message header: its address, its bytes and room for control messages.
msghdr UdpMessage(void* name, socklen_t namelen, iovec& iov, void* control, size_t controllen) {
  msghdr msg{};
  msg.msg_name = name;
  msg.msg_namelen = namelen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = controllen;
  return msg;
}

}  // namespace

Task<PacketConn::ReadSegmentsResult> UdpConn::ReadSegments(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (!gro_tried_.exchange(true)) {
    // Without it every datagram is its own read; a kernel without it just answers no.
    CallOnSocket([](int fd) -> ssize_t {
      int on = 1;
      return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
    });
  }
  for (;;) {
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg = UdpMessage(&from, sizeof(from), iov, control, sizeof(control));
    auto [n, err] = CallOnSocket([&msg](int fd) { return ::recvmsg(fd, &msg, MSG_DONTWAIT); });
    if (n >= 0) {
      ReadSegmentsResult out;
      out.n = static_cast<size_t>(n);
      out.segment = out.n;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof(seg));
          if (seg > 0 && static_cast<size_t>(seg) < out.segment) out.segment = static_cast<size_t>(seg);
        }
      }
      ip::udp::endpoint ep;
      if (msg.msg_namelen <= ep.capacity()) {
        std::memcpy(ep.data(), &from, msg.msg_namelen);
        ep.resize(msg.msg_namelen);
        out.from = UdpAddr(ep);
      }
      co_return out;
    }
    if (!UdpWouldBlock(err)) co_return ReadSegmentsResult{0, 0, {}, UdpCallError(err)};
    if (Error werr = co_await WaitReady(false)) co_return ReadSegmentsResult{0, 0, {}, werr};
  }
}

Task<IoResult> UdpConn::WriteSegments(std::span<const std::byte> data, size_t segment, const Addr& to) {
  if (segment == 0 || data.size() <= segment || gso_refused_) {
    co_return co_await PacketConn::WriteSegments(data, segment, to);
  }
  auto dest = Destination(to);
  if (!dest) co_return IoResult{0, dest.error()};
  auto self = shared_from_this();
  for (;;) {
    iovec iov{const_cast<std::byte*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg = UdpMessage(dest->data(), static_cast<socklen_t>(dest->size()), iov, control, sizeof(control));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    auto [n, err] = CallOnSocket([&msg](int fd) { return ::sendmsg(fd, &msg, MSG_DONTWAIT); });
    if (n >= 0) co_return IoResult{static_cast<size_t>(n), Error{}};
    if (err == EIO || err == EINVAL) {
      // No segmentation on this route (or kernel): one datagram per write from now on.
      gso_refused_ = true;
      co_return co_await PacketConn::WriteSegments(data, segment, to);
    }
    if (!UdpWouldBlock(err)) co_return IoResult{0, UdpCallError(err)};
    if (Error werr = co_await WaitReady(true)) co_return IoResult{0, werr};
  }
}

}  // namespace ferrox::common::net
