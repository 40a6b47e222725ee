/*
 * Sends several pieces as one ordered write, either straight to the socket beneath the connection
 * or, without such a socket or with too many pieces, joined through the connection's own Write.
 * The socket path repeats the system call until all pieces are out or an error ends it.
 */
#include "common/net/gather_write.hpp"

#include <cerrno>
#include <vector>

#include "common/net/socket_beneath.hpp"
#include "common/net/socket_calls.hpp"

namespace ferrox::common::net {
namespace {

// Through the connection's own Write: the pieces joined, so that a layer that frames each write
// (TLS records) frames them together.
Task<IoResult> WriteJoined(Conn& conn, std::span<const ConstBytes> pieces, std::vector<std::byte>* scratch) {
  size_t size = 0;
  for (ConstBytes p : pieces) size += p.size();
  // A single piece needs no copy.
  if (pieces.size() == 1) co_return co_await conn.Write(pieces[0]);
  std::vector<std::byte> own;
  std::vector<std::byte>& joined = scratch != nullptr ? *scratch : own;
  joined.clear();
  joined.reserve(size);
  for (ConstBytes p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  co_return co_await conn.Write(joined);
}

}  // namespace

Task<IoResult> WriteGathered(Conn& conn, std::span<const ConstBytes> pieces, std::vector<std::byte>* scratch) {
  ConnPtr hold;
  Skipped skipped;
  StreamSocket* socket = SocketBeneath(conn, false, hold, skipped);
  if (socket == nullptr || pieces.size() > kMaxGatherPieces) co_return co_await WriteJoined(conn, pieces, scratch);
  static_assert(kMaxGatherPieces <= sys::kMaxSendPieces);
  ConstBytes iov[kMaxGatherPieces];
  size_t count = 0;
  for (ConstBytes p : pieces) {
    // With empty pieces dropped, each remaining one needs progress; if none remain, the loop is
    // skipped and the result is 0 bytes.
    if (!p.empty()) iov[count++] = p;
  }
  size_t first = 0;
  size_t total = 0;
  Error err;
  while (first < count) {
    auto [out, sys_err] = socket->CallOnSocket(
        [&](int fd) { return sys::SendPieces(fd, std::span<const ConstBytes>(iov + first, count - first)); });
    if (out > 0) {
      size_t n = static_cast<size_t>(out);
      total += n;
      while (n > 0 && n >= iov[first].size()) n -= iov[first++].size();
      // A partly sent piece keeps its tail: with pieces of 5 and 100 bytes and 30 sent, the first
      // is passed over and the second loses 25.
      if (n > 0) iov[first] = iov[first].subspan(n);
      continue;
    }
    if (out < 0 && sys_err == EINTR) continue;
    if (out < 0 && sys::WouldBlock(sys_err)) {
      if ((err = co_await socket->WaitReady(StreamSocket::Dir::kWrite))) break;
      continue;
    }
    // A call that sends nothing without an error is reported as EPIPE, since retrying could spin
    // forever.
    err = SocketError(out < 0 ? sys_err : EPIPE);
    break;
  }
  // Told on failure too, because those bytes have already left.
  skipped.Tell(total);
  co_return IoResult{total, err};
}

}  // namespace ferrox::common::net
