#include "common/net/relay.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/capability.hpp"
#include "common/net/splice.hpp"
#include "common/net/tcp_conn.hpp"

namespace ferrox::common::net {
namespace {

using namespace asio::experimental::awaitable_operators;

Error FirstWriteFailed(Conn& src, const Error& write_err) {
  if (auto answer = src.HandshakeFailure(write_err)) return Error::Join({write_err, *answer});
  return write_err;
}

// One direction of the relay: copy, then half-close or close the destination.
Task<void> Direction(ConnPtr dst, ConnPtr src) {
  IoResult r = co_await Copy(*dst, *src);
  if (r.err) {
    dst->Close();
  } else {
    HalfClose(*dst);
  }
}

// The wrappers a copy skips on one side, told what moved beneath them. A wrapper chain deeper than
// this is not skipped.
struct Skipped {
  static constexpr size_t kMax = 8;
  Conn* layers[kMax];
  size_t count = 0;
  bool reading = false;
  void Tell(size_t n) const {
    for (size_t i = 0; i < count; ++i) layers[i]->MovedBeneath(reading, n);
  }
};

// The kernel socket that reading (or writing) `c` amounts to: `c` itself when it is one, else the
// one beneath wrappers that declare their reads (writes) to be their upstream's, which `skipped`
// records. nullptr when a layer on the way transforms the bytes or holds some back.
StreamSocket* SocketBeneath(Conn& c, bool reading, ConnPtr& hold, Skipped& skipped) {
  Conn* cur = &c;
  skipped.reading = reading;
  for (;;) {
    if (StreamSocket* s = cur->KernelStream()) return s;
    if (!(reading ? cur->ReaderReplaceable() : cur->WriterReplaceable())) return nullptr;
    if (skipped.count == Skipped::kMax) return nullptr;
    skipped.layers[skipped.count++] = cur;
    hold = cur->Upstream();
    if (!hold) return nullptr;
    cur = hold.get();
  }
}

// Whether the socket has nothing to read just now (a clean end of stream or an error is something).
bool Drained(StreamSocket& s) {
  std::byte probe;
  auto [n, err] = s.CallOnSocket([&probe](int fd) { return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT); });
  return n < 0 && err == EAGAIN;
}

struct SpliceCounts final : MovedObserver {
  Skipped src, dst;
  void Moved(size_t n) override {
    src.Tell(n);
    dst.Tell(n);
  }
};

}  // namespace

Task<IoResult> Copy(Conn& dst, Conn& src) {
  size_t total = 0;
  bool first_write = true;
  // Bytes held by the source, and by every layer beneath it whose reads are its upstream's: they
  // come before anything read further down.
  Conn* layer = &src;
  ConnPtr hold_layer;
  Skipped above{.reading = true};  // the replaceable layers over `layer`
  while (layer) {
    if (auto held = layer->ReadCached(); !held.empty()) {
      IoResult w = co_await dst.Write(held);
      total += w.n;
      above.Tell(w.n);
      if (w.err) co_return IoResult{total, first_write ? FirstWriteFailed(src, w.err) : w.err};
      first_write = false;
    }
    if (!layer->ReaderReplaceable() || above.count == Skipped::kMax) break;
    above.layers[above.count++] = layer;
    hold_layer = layer->Upstream();
    layer = hold_layer.get();
  }
  // Reading the source may amount to reading a kernel socket: then the copy can wait for data
  // holding no buffer, and between two kernel sockets move it without any wrapper's Read or Write.
  ConnPtr hold_src, hold_dst;
  SpliceCounts counts;
  StreamSocket* src_socket = SocketBeneath(src, true, hold_src, counts.src);
  StreamSocket* dst_socket = src_socket ? SocketBeneath(dst, false, hold_dst, counts.dst) : nullptr;
  if (src_socket != nullptr && dst_socket != nullptr) {
    if (DirectTransfer()) {
      if (auto r = co_await SpliceCopy(*dst_socket, *src_socket, &counts)) co_return IoResult{total + r->n, r->err};
    } else {
      IoResult r = co_await SocketCopy(*dst_socket, *src_socket, &counts);
      co_return IoResult{total + r.n, r.err};
    }
  }
  // The chunk is taken when data has come and given back once the source is drained, where the
  // source is a socket whose readiness says so; otherwise it is held for the whole copy.
  buf::PooledBuffer chunk;
  for (;;) {
    if (!chunk) {
      if (src_socket != nullptr) {
        if (Error e = co_await src_socket->WaitReady(StreamSocket::Dir::kRead)) co_return IoResult{total, e};
      }
      chunk = buf::PooledBuffer::Get(kRelayChunkSize);
    }
    const std::span<std::byte> buf = chunk.span();
    IoResult r = co_await src.Read(buf);
    if (r.n > 0) {
      IoResult w = co_await dst.Write(buf.first(r.n));
      total += w.n;
      if (w.err) co_return IoResult{total, first_write ? FirstWriteFailed(src, w.err) : w.err};
      first_write = false;
    }
    if (r.err) co_return IoResult{total, r.err.IsEOF() ? Error{} : r.err};
    if (src_socket != nullptr && Drained(*src_socket)) chunk.reset();
  }
}

Task<void> Relay(ConnPtr left, ConnPtr right) {
  co_await (Direction(left, right) && Direction(right, left));
  left->Close();
  right->Close();
}

}  // namespace ferrox::common::net
