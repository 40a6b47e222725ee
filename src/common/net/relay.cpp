#include "common/net/relay.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/capability.hpp"
#include "common/net/socket_beneath.hpp"
#include "common/net/socket_relay.hpp"
#include "common/net/splice.hpp"
#include "common/net/tcp_conn.hpp"

namespace ferrox::common::net {
namespace {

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

// Whether both sides of a copy now amount to kernel sockets (`src_socket`: the source's, when
// already known).
bool BothSocketsBeneath(Conn& dst, Conn& src, StreamSocket* src_socket) {
  ConnPtr hold_src, hold_dst;
  Skipped src_layers, dst_layers;
  return (src_socket != nullptr || SocketBeneath(src, true, hold_src, src_layers) != nullptr) &&
         SocketBeneath(dst, false, hold_dst, dst_layers) != nullptr;
}

struct SpliceCounts final : MovedObserver {
  Skipped src, dst;
  void Moved(size_t n) override {
    src.Tell(n);
    dst.Tell(n);
  }
};

// Writes what the source and the layers beneath it whose reads are its upstream's already hold;
// they come before anything read further down. Its own frame, so an idle copy does not carry it.
Task<IoResult> WriteHeld(Conn& dst, Conn& src, bool& first_write) {
  size_t total = 0;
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
  co_return IoResult{total, {}};
}

// The copy through a pooled chunk with the connections' own Read and Write. Where reading the
// source is reading a socket (`src_socket`), the chunk is taken when data has come and given back
// after a read that did not fill it: a socket read comes back short only when it emptied the
// socket, so no extra call is spent asking whether more waits (a burst that arrives just then
// costs one readiness wait). Otherwise the chunk is held for the whole copy.
//
// A layer may hand its stream to the connection beneath once its own exchange is through (a flow
// that goes direct after the inner handshake): after every chunk the copy looks again, and stops
// with `beneath` set once both sides have become kernel sockets, so that the caller moves the rest
// between them.
Task<IoResult> ChunkCopy(Conn& dst, Conn& src, StreamSocket* src_socket, bool& first_write, bool& beneath) {
  size_t total = 0;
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
    if (BothSocketsBeneath(dst, src, src_socket)) {
      beneath = true;
      co_return IoResult{total, {}};
    }
    if (src_socket != nullptr && r.n < buf.size()) chunk.reset();
  }
}

// The connection that writing `c` amounts to and that offers room in its send buffer (`c` itself,
// or one beneath writers that declare their writes to be their upstream's, which `skipped`
// records), or nullptr.
Conn* WriteRoomBeneath(Conn& c, ConnPtr& hold, Skipped& skipped) {
  Conn* cur = &c;
  skipped.reading = false;
  for (;;) {
    if (cur->OffersWriteRoom()) return cur;
    if (!cur->WriterReplaceable() || skipped.count == Skipped::kMax) return nullptr;
    skipped.layers[skipped.count++] = cur;
    hold = cur->Upstream();
    if (!hold) return nullptr;
    cur = hold.get();
  }
}

bool OffersWriteRoomBeneath(Conn& c) {
  ConnPtr hold;
  Skipped skipped;
  return WriteRoomBeneath(c, hold, skipped) != nullptr;
}

// The copy into a destination's own send buffer: the source reads straight into room the
// destination hands out, so no chunk of the copy's own carries the bytes (nor costs a second copy
// in the destination's Write). Where the source is a socket, the copy waits for data before it asks
// for room once a read has emptied the socket, so an idle copy holds none.
Task<IoResult> RoomCopy(Conn& dst, Conn& src, StreamSocket* src_socket, bool& first_write) {
  ConnPtr hold;
  Skipped skipped;
  Conn& room_dst = *WriteRoomBeneath(dst, hold, skipped);
  size_t total = 0;
  bool drained = true;
  for (;;) {
    if (src_socket != nullptr && drained) {
      if (Error e = co_await src_socket->WaitReady(StreamSocket::Dir::kRead)) co_return IoResult{total, e};
    }
    auto [room, room_err] = co_await room_dst.WriteRoom(kRelayChunkSize);
    if (room_err) co_return IoResult{total, first_write ? FirstWriteFailed(src, room_err) : room_err};
    IoResult r = co_await src.Read(room);
    IoResult w = co_await room_dst.CommitWrite(r.n);
    total += w.n;
    skipped.Tell(w.n);
    if (w.err) co_return IoResult{total, first_write ? FirstWriteFailed(src, w.err) : w.err};
    if (r.n > 0) first_write = false;
    if (r.err) co_return IoResult{total, r.err.IsEOF() ? Error{} : r.err};
    drained = r.n < room.size();
  }
}

}  // namespace

// The held bytes and the chunk copy are coroutines of their own: an idle relay holds the frames of
// what waits, not those of every path it might have taken (a coroutine's frame holds all its
// locals).
Task<IoResult> Copy(Conn& dst, Conn& src) {
  bool first_write = true;
  size_t total = 0;
  for (;;) {
    IoResult held = co_await WriteHeld(dst, src, first_write);
    total += held.n;
    if (held.err) co_return IoResult{total, held.err};
    // Reading the source may amount to reading a kernel socket: then the copy can wait for data
    // holding no buffer, and between two kernel sockets move it without any wrapper's Read or Write.
    ConnPtr hold_src, hold_dst;
    SpliceCounts counts;
    StreamSocket* src_socket = SocketBeneath(src, true, hold_src, counts.src);
    StreamSocket* dst_socket = src_socket ? SocketBeneath(dst, false, hold_dst, counts.dst) : nullptr;
    IoResult r;
    if (src_socket != nullptr && dst_socket != nullptr) {
      // Spliced when direct transfer is on, else through a chunk; no wrapper's Read or Write either way.
      MovedObserver* observer = counts.src.count + counts.dst.count > 0 ? &counts : nullptr;
      if (DirectTransfer()) {
        r = co_await SpliceCopy(*dst_socket, *src_socket, observer);
      } else {
        r = co_await SocketCopy(*dst_socket, *src_socket, observer);
      }
      co_return IoResult{total + r.n, r.err};
    }
    if (OffersWriteRoomBeneath(dst)) {
      r = co_await RoomCopy(dst, src, src_socket, first_write);
      co_return IoResult{total + r.n, r.err};
    }
    bool beneath = false;
    r = co_await ChunkCopy(dst, src, src_socket, first_write, beneath);
    total += r.n;
    if (!beneath) co_return IoResult{total, r.err};
    // The layers have handed over: what they still hold goes first, then the sockets take it.
  }
}

namespace {

// Both directions as coroutines: one a task of its own, the other in this one.
Task<void> RelayTasks(ConnPtr left, ConnPtr right) {
  // One direction runs as a task of its own, the other in this one; both are on this executor,
  // whose single thread serialises `other_done` and the timer. (Two spawned tasks joined by a
  // parallel group would cost an idle connection well over a kilobyte more.)
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  bool other_done = false;
  asio::co_spawn(ex, Direction(right, left), [&other_done, &wake](std::exception_ptr) {
    other_done = true;
    wake.cancel();
  });
  std::exception_ptr failed;
  try {
    co_await Direction(left, right);
  } catch (...) {
    failed = std::current_exception();
    left->Close();
    right->Close();
  }
  // The spawned direction refers to this frame: wait for it whatever happens to this task. A
  // cancelled task would refuse to start the wait, so its cancellation is cleared first; the
  // closed connections end the other direction.
  while (!other_done) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      left->Close();
      right->Close();
      co_await asio::this_coro::reset_cancellation_state();
    }
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  left->Close();
  right->Close();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace

// Not a coroutine itself: a relay between two sockets keeps no frame of this one.
Task<void> Relay(ConnPtr left, ConnPtr right) {
  if (auto sockets = RelaySockets(left, right)) return std::move(*sockets);
  return RelayTasks(std::move(left), std::move(right));
}

}  // namespace ferrox::common::net
