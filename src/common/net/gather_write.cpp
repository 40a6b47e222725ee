#include "common/net/gather_write.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "common/net/stream_socket.hpp"

namespace ferrox::common::net {
namespace {

// The kernel socket that writing `c` amounts to, with the wrappers skipped on the way in
// `skipped` (`count` of them); nullptr when a layer transforms or holds back what is written.
constexpr size_t kMaxGatherSkipped = 4;
StreamSocket* WritableSocketBeneath(Conn& c, ConnPtr& hold, Conn* (&skipped)[kMaxGatherSkipped], size_t& count) {
  Conn* cur = &c;
  for (;;) {
    if (StreamSocket* s = cur->KernelStream()) return s;
    if (!cur->WriterReplaceable() || count == kMaxGatherSkipped) return nullptr;
    skipped[count++] = cur;
    hold = cur->Upstream();
    if (!hold) return nullptr;
    cur = hold.get();
  }
}

Error GatherSocketError(int err) { return err == EBADF ? Error::Closed() : Error::FromErrno(err); }

// Through the connection's own Write: the pieces joined, so that a layer that frames each write
// (TLS records) frames them together.
Task<IoResult> WriteJoined(Conn& conn, std::span<const ConstBytes> pieces) {
  size_t size = 0;
  for (ConstBytes p : pieces) size += p.size();
  if (pieces.size() == 1) co_return co_await conn.Write(pieces[0]);
  std::vector<std::byte> joined;
  joined.reserve(size);
  for (ConstBytes p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  co_return co_await conn.Write(joined);
}

}  // namespace

Task<IoResult> WriteGathered(Conn& conn, std::span<const ConstBytes> pieces) {
  ConnPtr hold;
  Conn* skipped[kMaxGatherSkipped];
  size_t skipped_count = 0;
  StreamSocket* socket = WritableSocketBeneath(conn, hold, skipped, skipped_count);
  if (socket == nullptr || pieces.size() > kMaxGatherPieces) co_return co_await WriteJoined(conn, pieces);
  iovec iov[kMaxGatherPieces];
  size_t count = 0;
  for (ConstBytes p : pieces) {
    if (!p.empty()) iov[count++] = {const_cast<std::byte*>(p.data()), p.size()};
  }
  size_t first = 0;
  size_t total = 0;
  Error err;
  while (first < count) {
    auto [out, sys_err] = socket->CallOnSocket([&](int fd) {
      msghdr msg{};
      msg.msg_iov = iov + first;
      msg.msg_iovlen = count - first;
      return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    if (out > 0) {
      size_t n = static_cast<size_t>(out);
      total += n;
      while (n > 0 && n >= iov[first].iov_len) n -= iov[first++].iov_len;
      if (n > 0) {
        iov[first].iov_base = static_cast<std::byte*>(iov[first].iov_base) + n;
        iov[first].iov_len -= n;
      }
      continue;
    }
    if (out < 0 && sys_err == EINTR) continue;
    if (out < 0 && sys_err == EAGAIN) {
      if ((err = co_await socket->WaitReady(StreamSocket::Dir::kWrite))) break;
      continue;
    }
    err = GatherSocketError(out < 0 ? sys_err : EPIPE);
    break;
  }
  for (size_t i = 0; i < skipped_count; ++i) skipped[i]->MovedBeneath(false, total);
  co_return IoResult{total, err};
}

}  // namespace ferrox::common::net
