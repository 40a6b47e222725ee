// The state of one QUIC stream, shared by the endpoint's callbacks and the stream connection.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "transport/quic/endpoint.hpp"
#include "transport/quic/stream_chunk.hpp"

namespace ferrox::transport::quic {

// How far a stream's writer may run ahead of the packets sent: bytes written shortly before
// ngtcp2 copies them into packets are still in the cache; a window ahead, they are not.
constexpr uint64_t kUnsentAhead = 1 << 20;

// The state of one stream, owned by the connection; the stream connection handed out points here.
struct Connection::StreamState {
  int64_t id = -1;
  bool local = false;
  bool readable = true;
  bool writable = true;
  // Receive side.
  std::deque<StreamChunk> in;
  size_t in_skip = 0;  // bytes of in.front() already read
  // A reader parked on an empty queue lends its buffer: data arriving meanwhile lands there
  // directly, not in a chunk it would be copied out of again.
  std::span<std::byte> lent;
  size_t lent_filled = 0;
  bool reading = false;  // a reader is parked on wake_read
  bool fin_in = false;
  Error read_err;
  // Send side: bytes from `base` on (stream offset), acknowledged below `base`, handed to ngtcp2
  // below `base + sent`; ngtcp2 reads them in place until they are acknowledged.
  std::deque<StreamChunk> out;
  size_t out_front_skip = 0;  // acknowledged bytes of out.front()
  uint64_t base = 0;
  uint64_t buffered = 0;  // bytes in `out` not yet acknowledged
  uint64_t sent = 0;      // of `buffered`, handed to ngtcp2
  size_t room = 0;        // the end of out.back() handed to a writer to fill, not yet buffered
  uint64_t out_popped = 0;  // chunks ever taken off the front of `out` (numbers them for good)
  // Where the unsent bytes began after the last packet: chunk number `chunk` (counted as
  // out_popped is) at byte `at`, valid while `pos` is still base + sent.
  struct {
    uint64_t pos = UINT64_MAX;
    uint64_t chunk = 0;
    size_t at = 0;
  } unsent_at;
  bool fin_out = false;   // CloseWrite asked
  bool fin_sent = false;
  bool blocked = false;
  bool writing = false;  // a writer is parked on wake_write
  Error write_err;
  bool closed = false;  // both sides done in ngtcp2
  std::optional<asio::steady_timer> wake_read;
  std::optional<asio::steady_timer> wake_write;
  Deadline read_deadline;
  Deadline write_deadline;
};

}  // namespace ferrox::transport::quic
